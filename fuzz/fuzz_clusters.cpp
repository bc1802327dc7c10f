// Every cluster's attribute-set decoders, reached directly: a selector byte
// picks the cluster constructor (newBasic, newIdentify, newGroup, newOnOff,
// newLevelControl, newDoorLock, newThermostat, newColor, newVarizid
// authenticated, or a Groups record asked once more for a listed membership);
// each of its requests is answered with the fuzzer's next chunk. The record
// made is written as JSON strictly: device texts must never make it fail.
//
// Input: selector, udid low, udid high, endpoint, then chunks (length byte,
// bytes) as answers' data (status byte first).
#include <cstdlib>

#include "fake_port.h"
#include "ncp/clusters/cluster.h"

namespace {

using namespace mp::ncp;

// Checks what the decoders send: an attribute-set request under a cluster's
// group byte whose data start with the record's address and endpoint.
class CheckingRequester final : public Requester {
public:
    CheckingRequester(Requester& inner, std::uint16_t udid, std::uint8_t endpoint)
        : inner_(inner), udid_(udid), endpoint_(endpoint) {}
    mp::Result<Frame> sendSync(const Frame& rq, std::uint8_t timeoutSeconds) override {
        if ((rq.Group & 0xF0) != 0x20 || rq.Data.size() < 3 || rq.Data.size() > 255 || rq.Data[0] != (udid_ & 0xFF) ||
            rq.Data[1] != (udid_ >> 8) || rq.Data[2] != endpoint_ || timeoutSeconds == 0)
            __builtin_trap();
        return inner_.sendSync(rq, timeoutSeconds);
    }

private:
    Requester& inner_;
    std::uint16_t udid_;
    std::uint8_t endpoint_;
};

template <class Record>
void write(const std::optional<Record>& record) {
    if (!record) return;
    ClusterRecord any(*record);
    (void)clusterText(any);
    (void)toJson(any).dump();  // strict: throws (and so crashes) on text that is not UTF-8
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mp::fuzz::setUpLogs();
    if (size < 4) return 0;
    const std::uint8_t selector = data[0];
    const auto udid = static_cast<std::uint16_t>(data[1] | (data[2] << 8));
    const std::uint8_t endpoint = data[3];
    mp::fuzz::ChunkSource src(data + 4, size - 4);
    mp::fuzz::ChunkRequester chunks(src);
    CheckingRequester rq(chunks, udid, endpoint);

    switch (selector % 10) {
        case 0:
            write(newBasic(rq, udid, endpoint));
            break;
        case 1:
            write(newIdentify(rq, udid, endpoint));
            break;
        case 2:
            write(newGroup(rq, udid, endpoint));
            break;
        case 3:
            write(newOnOff(rq, udid, endpoint));
            break;
        case 4:
            write(newLevelControl(rq, udid, endpoint));
            break;
        case 5:
            write(newDoorLock(rq, udid, endpoint));
            break;
        case 6:
            write(newThermostat(rq, udid, endpoint));
            break;
        case 7:
            write(newColor(rq, udid, endpoint));
            break;
        case 8:
            write(newVarizid(rq, udid, endpoint, true));
            break;
        case 9: {
            // The membership request with a list: the next chunk holds the group
            // identifiers asked for (little-endian pairs), the answers follow.
            auto group = newGroup(rq, udid, endpoint);
            if (!group) break;
            auto listed = src.next();
            std::vector<std::uint16_t> ids;
            for (std::size_t i = 0; i + 1 < listed.size(); i += 2)
                ids.push_back(static_cast<std::uint16_t>(listed[i] | (listed[i + 1] << 8)));
            const auto before = group->groupList.size();
            auto err = group->getGroupReq(rq, ids);
            if (err && group->groupList.size() != before) __builtin_trap();  // a failed answer adds nothing
            write(group);
            break;
        }
    }
    return 0;
}
