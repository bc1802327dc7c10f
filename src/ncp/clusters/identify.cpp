#include "ncp/clusters/identify.h"

#include "ncp/clusters/attribute_set.h"

namespace mp::ncp {
namespace {

constexpr AttrSet kIdentifyInfo{0x24, 0x00, 3, 3, nullptr, "Failed to discover Identify attribute"};

}  // namespace

std::optional<Identify> newIdentify(Requester& requester, std::uint16_t udid, std::uint8_t endpoint) {
    Identify id;
    id.udid = udid;
    id.endpoint = endpoint;
    auto err = requestAttrSet(requester, kIdentifyInfo, udid, endpoint, nullptr, id.identifyTime,
                              [](ByteReader& r, std::uint16_t& v) { r.u16(v); });
    if (!setDiscovered(err, kIdentifyInfo)) return std::nullopt;
    return id;
}

nlohmann::ordered_json Identify::toJson() const {
    return {{"udid", udid}, {"endpoint", endpoint}, {"identifyTime", identifyTime}};
}

}  // namespace mp::ncp
