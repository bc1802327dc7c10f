#include "scan_report.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/log.h"
#include "common/process_end.h"
#include "common/termination.h"
#include "ncp/service/network.h"
#include "registry_json.h"

namespace mp::scan {
namespace {

namespace log = mp::log;

// Set on the thread that holds the report: a fatal line it writes itself (a
// write error) must not come back into the report.
thread_local bool tHoldsReport = false;

// Writes all of text on standard output; the error's text, or empty.
std::string writeOut(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? std::strerror(errno) : "write to standard output failed";
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

bool ScanReport::take() {
    mutex_.lock();
    if (!printed_) {
        tHoldsReport = true;
        return true;
    }
    mutex_.unlock();
    return false;
}

ScanReport::Outcome ScanReport::print(bool stopped, bool& complete) {
    const ncp::ServiceInfo* info = info_.load();
    const std::shared_ptr<ncp::Network> nwk = info ? info->network() : nullptr;
    if (!nwk) return Outcome::NoNetwork;
    const auto doc = registryJson(*nwk, progress_.listedAddresses(), stopped);
    complete = doc["complete"].get<bool>();
    const auto fields = log::Fields{log::f("devices", static_cast<std::uint64_t>(doc["devices"].size())),
                                    log::f("missing", static_cast<std::uint64_t>(doc["missing"].size()))};
    if (complete)
        log::startup().info("Network scan complete", fields);
    else
        log::startup().warn("Network scan incomplete", fields);

    // Device texts are printed as the devices sent them; bytes that are not
    // UTF-8 were already replaced by the records' JSON form.
    const std::string text = doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    printed_ = true;
    if (auto err = writeOut(text); !err.empty())
        log::startup().fatal("Could not write the registry", {log::f("error", err)});
    return Outcome::Printed;
}

int ScanReport::finish(bool stopped) {
    // Another ending that holds the report ends the process while this waits.
    std::unique_lock lock(mutex_);
    tHoldsReport = true;
    bool complete = false;
    if (print(stopped, complete) == Outcome::NoNetwork) log::startup().fatal("Network scan found no network");
    tHoldsReport = false;
    return complete ? 0 : kIncomplete;
}

void ScanReport::stopRequested(int sig) {
    if (!take()) return;
    log::startup().warn("Network scan interrupted", {log::f("signal", termination::signalName(sig))});
    bool complete = false;
    (void)print(true, complete);  // before the network is known there is nothing to print
    termination::endBySignal(sig);
}

void ScanReport::outOfTime(std::chrono::seconds limit) {
    if (!take()) return;
    log::startup().warn("Network scan stopped: time limit", {log::f("timeout", std::to_string(limit.count()) + "s")});
    bool complete = false;
    if (print(true, complete) == Outcome::NoNetwork) log::startup().fatal("Network scan found no network");
    // A job is still running: the process ends without waiting for it.
    process_end::exitNow(kIncomplete, "Network scan stopped: time limit");
}

void ScanReport::fatalLine() {
    if (tHoldsReport || !take()) return;
    bool complete = false;
    (void)print(true, complete);
}

}  // namespace mp::scan
