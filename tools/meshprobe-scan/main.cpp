// meshprobe-scan: a developer tool that interviews the Zigbee network behind
// the co-processor and prints what the adapter learnt as one JSON document.
//
//   meshprobe-scan [-d device] [-v] [-firmware-dir dir] [-stall seconds] [-timeout seconds]
//
// It opens the serial device for itself alone (as the agent does: one
// program per chip; a device held by another program is a fatal line
// "Serial port busy: ..."), discovers the chip (the firmware version is
// checked against the shipped version file; the scan never updates the
// chip) and starts the NCP service's workers (the service's Init without
// firmware jobs), queues a network discovery, waits
// until every device interview (retries included) has ended and prints the
// network record and the device registry on standard output. Log lines go to
// standard error in the agent's layout, with a progress line every few
// seconds. See docs/scan.md.
//
// A scan that ends early still prints what it gathered (scan_report.h): when
// it stalls or runs out of time, on SIGINT or SIGTERM, and on a fatal line
// after the network was read (the chip went away).
//
// Exit status: 0 the complete registry was printed; 3 a registry was
// printed but is incomplete (a listed device could not be interviewed, the
// scan stalled or ran out of time); 1 any failure (a fatal line says which),
// a write error on standard output included; 2 bad command line. A stop
// request ends the process by its signal once the registry is printed.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/process_end.h"
#include "common/standard_fds.h"
#include "ncp/service/job_progress.h"
#include "ncp/service/network.h"
#include "ncp/service/service.h"
#include "scan_options.h"
#include "scan_report.h"

namespace {

namespace log = mp::log;
namespace ncp = mp::ncp;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kProgressEvery{5};

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Stop requests and the time limit, on one thread that lives until the
// process ends. SIGINT and SIGTERM are blocked in every thread (the mask is
// set before the first thread starts), so this is where they arrive.
void watchStops(mp::scan::ScanReport& report, Clock::time_point deadline, std::chrono::seconds limit) {
    const sigset_t set = stopSignals();
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            report.outOfTime(limit);
            return;  // the document was printed already: the process is about to end
        }
        timespec wait{};
        wait.tv_sec = static_cast<std::time_t>(left.count() / 1000000000);
        wait.tv_nsec = static_cast<long>(left.count() % 1000000000);
        const int sig = ::sigtimedwait(&set, nullptr, &wait);
        if (sig == SIGINT || sig == SIGTERM) report.stopRequested(sig);  // returns if the document is out
        // Otherwise the time ran out (checked above) or the wait was interrupted.
    }
}

int scan(int argc, char** argv) {
    const auto started = Clock::now();
    const std::string program = argc > 0 ? argv[0] : "meshprobe-scan";
    auto parsed = mp::scan::parseScanOptions(program, std::vector<std::string>(argv + 1, argv + argc));
    if (parsed.exitCode >= 0) {
        std::fputs(parsed.message.c_str(), stderr);
        return parsed.exitCode;
    }
    const auto& opts = parsed.options;
    log::SetupLog(opts.base.verbose ? "debug" : "info");
    // Before the first thread starts: stop requests wait for the stop
    // watcher, which prints what was gathered before the process ends.
    const sigset_t stops = stopSignals();
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    ncp::JobProgress progress;  // outlives the service's worker, which reports to it
    ncp::ServiceOptions options;
    options.device = opts.base.device;
    options.firmwareDir = opts.firmwareDir;
    options.observer = &progress;
    // Discovery only: a chip without a valid image is reported, never flashed.
    options.firmwareJobs = false;
    auto service = std::make_unique<ncp::Service>(options);

    // Used by the stop watcher and the fatal hook until the process ends: never destroyed.
    auto* report = new mp::scan::ScanReport(progress);
    log::setFatalHandler([report] { report->fatalLine(); });
    std::thread([report, deadline = started + opts.timeout, limit = opts.timeout] {
        watchStops(*report, deadline, limit);
    }).detach();

    if (auto err = service->Init())
        log::startup().fatal("Could not acquire NCP hardware.", {log::f("error", err.text())});
    report->follow(service->parts()->info);
    (void)service->queue(ncp::Job{nullptr, ncp::JobKind::NwkDiscovery, 0, 0, 0});
    // A failed network discovery ends the process on the worker (fatal line).
    const auto end = progress.wait(opts.stall, kProgressEvery, [](std::size_t done, std::size_t listed) {
        log::startup().info("Network scan in progress", {log::f("done", static_cast<std::uint64_t>(done)),
                                                         log::f("listed", static_cast<std::uint64_t>(listed))});
    });

    const bool stalled = end == ncp::JobProgress::End::Stalled;
    if (stalled)
        log::startup().warn("Network scan stopped: no progress",
                            {log::f("stall", std::to_string(opts.stall.count()) + "s")});
    const int status = report->finish(stalled);
    if (stalled) {
        // A job is still running: the process ends without waiting for it
        // (the line's exclusive mode is cleared on the way out).
        mp::process_end::exitNow(status);
    }
    service.reset();  // the worker is idle: it stops at once, then the port closes
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // First of all: neither the serial line nor an event descriptor may
    // become standard output or error, nor may writes to a closed pipe end
    // the process without a line (they fail with EPIPE instead).
    if (auto err = mp::openStandardDescriptors())
        log::startup().fatal("Could not open the standard descriptors", {log::f("error", err.text())});
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return scan(argc, argv);
    } catch (const std::exception& e) {
        log::startup().fatal("Network scan failed", {log::f("error", e.what())});
    } catch (...) {
        log::startup().fatal("Network scan failed");
    }
}
