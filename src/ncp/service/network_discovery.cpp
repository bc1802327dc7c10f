// Network discovery: the co-processor's network information, the summary
// line, and one "device.new" job per listed device.
#include <cstdio>

#include "common/log.h"
#include "ncp/link/byte_reader.h"
#include "ncp/link/vocabulary.h"
#include "ncp/service/network_jobs.h"

namespace mp::ncp {

Result<std::shared_ptr<Network>> NetworkJobs::newNetwork() {
    auto nwk = std::make_shared<Network>();
    if (auto err = info(nwk)) return {nullptr, err};
    return {nwk, {}};
}

Err NetworkJobs::info(const std::shared_ptr<Network>& nwk) {
    auto [resp, err] = link_.sendSync(Frame::request(sig::NetworkInfo), 5);
    if (err) return err;
    if (auto bad = resp.validateResponse(16)) return bad;
    const Bytes& d = resp.Data;
    std::uint64_t ieee = 0;
    std::uint16_t udid = 0, panID = 0;
    std::uint8_t channel = 0, state = 0;
    if (!ByteReader(d, 1).u64(ieee).u16(udid).u16(panID).u8(channel).u8(state).ok())
        return statusError(status::MalformedCommand);  // not reached after the length check
    nwk->ieee = ieee;
    nwk->udid = udid;
    nwk->panID = panID;
    nwk->channel = channel;
    nwk->state = state;
    if (state == 3) return {};
    log::ncp().debug("Devices in network", {log::f("count", static_cast<unsigned>(d[15]))});
    for (std::size_t off = 16; off + 1 < d.size(); off += 2) {
        const std::uint16_t entry = static_cast<std::uint16_t>(d[off] | (d[off + 1] << 8));
        if (entry == 0) continue;
        // Discovery runs on the NCP worker, the queue's only consumer: a put
        // that waited for room would never complete, so jobs beyond the room
        // wait in the worker's overflow list instead.
        queue_.queueFromWorker(Job{nwk, JobKind::DeviceNew, entry, 0, 0});
    }
    return {};
}

Err NetworkJobs::nwkDiscovery() {
    auto nwk = info_.network();
    if (!nwk) {
        auto [made, err] = newNetwork();
        if (err) return err;
        info_.setNetwork(made);
        nwk = made;
    } else if (auto err = info(nwk)) {
        return err;
    }
    char pan[16], mac[24], addr[16];
    std::snprintf(pan, sizeof pan, "0x%04x", nwk->panID);
    std::snprintf(mac, sizeof mac, "0x%08llx", static_cast<unsigned long long>(nwk->ieee));
    std::snprintf(addr, sizeof addr, "0x%04x", nwk->udid);
    log::ncp().info("Network information",
                    {log::f("channel", static_cast<unsigned>(nwk->channel)), log::f("PANID", pan), log::f("MAC", mac),
                     log::f("address", addr), log::f("state", networkStateName(nwk->state))});
    return {};
}

}  // namespace mp::ncp
