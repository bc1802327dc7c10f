/*
 * Builds the scan's JSON document from one snapshot of the network's registry. Devices are sorted
 * by udid, and listed addresses absent from the snapshot are reported as missing, alongside a
 * complete flag.
 */
#include "registry_json.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "ncp/service/device.h"

namespace mp::scan {
namespace {

std::string hex16(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%016" PRIx64, v);
    return buf;
}

}  // namespace

nlohmann::ordered_json registryJson(const ncp::Network& nwk, const std::set<std::uint16_t>& listed, bool stopped) {
    const ncp::Registry registry = nwk.snapshot();
    std::vector<ncp::DeviceRef> devices;
    for (const auto& [address, device] : registry)
        if (device) devices.push_back(device);
    // A stable sort keeps registry order among devices with equal udid.
    std::stable_sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) { return a->udid < b->udid; });

    auto list = nlohmann::ordered_json::array();
    for (const auto& d : devices) list.push_back(d->toJson());
    auto missing = nlohmann::ordered_json::array();
    for (std::uint16_t address : listed)
        if (registry.count(address) == 0) missing.push_back(address);
    // A stopped scan is never complete, even with nothing missing.
    const bool complete = !stopped && missing.empty();

    return {{"network",
             {{"udid", nwk.udid},
              {"ieee", hex16(nwk.ieee)},
              {"panID", nwk.panID},
              {"channel", nwk.channel},
              {"state", ncp::networkStateName(nwk.state)}}},
            {"devices", std::move(list)},
            {"complete", complete},
            {"missing", std::move(missing)}};
}

}  // namespace mp::scan
