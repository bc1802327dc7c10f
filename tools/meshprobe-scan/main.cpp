// meshprobe-scan: a developer tool that interviews the Zigbee network behind
// the co-processor and prints what the adapter learnt as one JSON document.
//
//   meshprobe-scan [-d device] [-v] [-firmware-dir dir]
//
// It opens the serial device, discovers the chip (the firmware version is
// checked against the shipped version file, as the agent does; the scan never
// updates the chip), starts the NCP service's workers, queues a network
// discovery, waits until every device interview (retries included) is done
// and prints the network record and the device registry on standard output.
// Log lines go to standard error in the agent's layout. See docs/scan.md.
//
// Exit status: 0 registry printed; 1 any failure (a fatal line says which);
// 2 bad command line.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "ncp/device.h"
#include "ncp/network.h"
#include "ncp/service.h"
#include "scan_options.h"

namespace {

// How long the interviews of a whole network may take. A silent device costs
// three device-information time-outs (30 s) and a slow one much more per
// endpoint and cluster; ten minutes covers a full network of slow devices
// and still ends a scan whose chip hangs.
constexpr std::chrono::minutes kScanBound{10};

std::string hex16(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%016" PRIx64, v);
    return buf;
}

nlohmann::ordered_json registryJson(const mp::ncp::Network& nwk) {
    std::vector<std::shared_ptr<mp::ncp::Device>> devices;
    for (const auto& [address, device] : nwk.snapshot())
        if (device) devices.push_back(device);
    std::stable_sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) { return a->udid < b->udid; });

    auto list = nlohmann::ordered_json::array();
    for (const auto& d : devices) list.push_back(d->toJson());
    return {{"network",
             {{"udid", nwk.udid},
              {"ieee", hex16(nwk.ieee)},
              {"panID", nwk.panID},
              {"channel", nwk.channel},
              {"state", mp::ncp::networkStateName(nwk.state)}}},
            {"devices", std::move(list)}};
}

}  // namespace

int main(int argc, char** argv) {
    namespace log = mp::log;
    namespace ncp = mp::ncp;

    const std::string program = argc > 0 ? argv[0] : "meshprobe-scan";
    auto parsed = mp::scan::parseScanOptions(program, std::vector<std::string>(argv + 1, argv + argc));
    if (parsed.exitCode >= 0) {
        std::fputs(parsed.message.c_str(), stderr);
        return parsed.exitCode;
    }
    log::SetupLog(parsed.options.base.verbose ? "debug" : "info");

    ncp::ServiceOptions options;
    options.device = parsed.options.base.device;
    options.firmwareDir = parsed.options.firmwareDir;
    auto service = std::make_unique<ncp::Service>(options);

    if (auto err = service->openPort())
        log::startup().fatal("Could not acquire NCP hardware.", {log::f("error", err.text())});
    // Discovery only: a chip without a valid image is reported, never flashed.
    if (auto err = service->socDiscovery())
        log::startup().fatal("Could not acquire NCP hardware.", {log::f("error", err.text())});

    service->startWorkers();
    service->ncpQueue().push(ncp::Job{nullptr, ncp::jobs::NwkDiscovery, 0, 0, 0});
    // A failed network discovery ends the process on the worker (fatal line).
    if (!service->waitIdle(kScanBound))
        log::startup().fatal("Network scan did not finish in time",
                             {log::f("bound", std::to_string(kScanBound.count()) + "m")});

    auto nwk = service->info().network();
    if (!nwk) log::startup().fatal("Network scan found no network");
    const auto doc = registryJson(*nwk);
    log::startup().info("Network scan complete",
                        {log::f("devices", static_cast<std::uint64_t>(doc["devices"].size()))});

    // Device texts are printed as the devices sent them; bytes that are not
    // UTF-8 were already replaced by the records' JSON form.
    const std::string text = doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);

    service.reset();  // the worker is idle: it stops at once, then the port closes
    return 0;
}
