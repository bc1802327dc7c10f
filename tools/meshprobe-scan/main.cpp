// meshprobe-scan: a developer tool that interviews the Zigbee network behind
// the co-processor and prints what the adapter learnt as one JSON document.
//
//   meshprobe-scan [-d device] [-v] [-firmware-dir dir] [-stall seconds]
//
// It opens the serial device for itself alone (as the agent does: one
// program per chip; a device held by another program is a fatal line
// "Serial port busy: ..."), discovers the chip (the firmware version is
// checked against the shipped version file; the scan never updates the
// chip), starts the NCP service's workers, queues a network discovery, waits
// until every device interview (retries included) has ended and prints the
// network record and the device registry on standard output. Log lines go to
// standard error in the agent's layout, with a progress line every few
// seconds. See docs/scan.md.
//
// Exit status: 0 the complete registry was printed; 3 a registry was
// printed but is incomplete (a listed device could not be interviewed, or
// the scan stalled); 1 any failure (a fatal line says which), a write error
// on standard output included; 2 bad command line.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/process_end.h"
#include "ncp/job_progress.h"
#include "ncp/network.h"
#include "ncp/service.h"
#include "registry_json.h"
#include "scan_options.h"

namespace {

namespace log = mp::log;
namespace ncp = mp::ncp;

constexpr int kIncomplete = 3;
constexpr std::chrono::seconds kProgressEvery{5};

int scan(int argc, char** argv) {
    const std::string program = argc > 0 ? argv[0] : "meshprobe-scan";
    auto parsed = mp::scan::parseScanOptions(program, std::vector<std::string>(argv + 1, argv + argc));
    if (parsed.exitCode >= 0) {
        std::fputs(parsed.message.c_str(), stderr);
        return parsed.exitCode;
    }
    const auto& opts = parsed.options;
    log::SetupLog(opts.base.verbose ? "debug" : "info");

    ncp::ServiceOptions options;
    options.device = opts.base.device;
    options.firmwareDir = opts.firmwareDir;
    ncp::JobProgress progress;  // outlives the service's worker, which reports to it
    auto service = std::make_unique<ncp::Service>(options);
    service->ncpQueue().setObserver(&progress);

    if (auto err = service->openPort())
        log::startup().fatal("Could not acquire NCP hardware.", {log::f("error", err.text())});
    // Discovery only: a chip without a valid image is reported, never flashed.
    if (auto err = service->soc().socDiscovery())
        log::startup().fatal("Could not acquire NCP hardware.", {log::f("error", err.text())});

    service->startWorkers();
    service->ncpQueue().push(ncp::Job{nullptr, ncp::jobs::NwkDiscovery, 0, 0, 0});
    // A failed network discovery ends the process on the worker (fatal line).
    const auto end = progress.wait(opts.stall, kProgressEvery, [](std::size_t done, std::size_t listed) {
        log::startup().info("Network scan in progress", {log::f("done", static_cast<std::uint64_t>(done)),
                                                         log::f("listed", static_cast<std::uint64_t>(listed))});
    });

    auto nwk = service->info().network();
    if (!nwk) log::startup().fatal("Network scan found no network");
    const auto doc = mp::scan::registryJson(*nwk, progress.listedAddresses(), end == ncp::JobProgress::End::Stalled);
    const bool complete = doc["complete"].get<bool>();
    const auto fields = log::Fields{log::f("devices", static_cast<std::uint64_t>(doc["devices"].size())),
                                    log::f("missing", static_cast<std::uint64_t>(doc["missing"].size()))};
    if (end == ncp::JobProgress::End::Stalled)
        log::startup().warn("Network scan stopped: no progress",
                            {log::f("stall", std::to_string(opts.stall.count()) + "s")});
    if (complete)
        log::startup().info("Network scan complete", fields);
    else
        log::startup().warn("Network scan incomplete", fields);

    // Device texts are printed as the devices sent them; bytes that are not
    // UTF-8 were already replaced by the records' JSON form.
    const std::string text = doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
    if (!written)
        log::startup().fatal("Could not write the registry",
                             {log::f("error", errno ? std::strerror(errno) : "write to standard output failed")});

    if (end == ncp::JobProgress::End::Stalled) {
        // A job is still running: the process ends without waiting for it
        // (the line's exclusive mode is cleared on the way out).
        mp::process_end::exitNow(kIncomplete);
    }
    service.reset();  // the worker is idle: it stops at once, then the port closes
    return complete ? 0 : kIncomplete;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return scan(argc, argv);
    } catch (const std::exception& e) {
        log::startup().fatal("Network scan failed", {log::f("error", e.what())});
    } catch (...) {
        log::startup().fatal("Network scan failed");
    }
}
