// The scan's one document on standard output, and the ways a scan ends.
//
// Whichever ending comes first prints the document, once, with what was
// gathered by then; the others find it printed:
// - the end of the interviews, on the main thread (finish);
// - a stop request (SIGINT, SIGTERM) or the time limit, on the stop watcher
//   (stopRequested, outOfTime);
// - a fatal line on any thread, e.g. the reader's "Serial port closed" when
//   the chip goes away (fatalLine, installed as the logger's fatal hook).
// An ending other than finish keeps the report until the process ends, so a
// second one (the main thread's included) waits for that end.
//
// The sources are read from any of these threads: the network record is
// published once, filled, by the discovery; the registry is copied under its
// lock and its device records are immutable; the progress has its own lock.
//
// The document is written with write(2) on descriptor 1 and its result is
// checked: a full disk or a closed pipe (SIGPIPE is ignored) is the fatal line
// "Could not write the registry" with the error, status 1.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "ncp/service/job_progress.h"
#include "ncp/service/service_state.h"

namespace mp::scan {

inline constexpr int kIncomplete = 3;  // a document was printed, marked incomplete

class ScanReport {
public:
    // The sources must stay alive until the document is printed.
    explicit ScanReport(const ncp::JobProgress& progress) : progress_(progress) {}
    // The service record to read the network from, once the service has one;
    // until then a document would find no network.
    void follow(const ncp::ServiceInfo& info) { info_ = &info; }
    ScanReport(const ScanReport&) = delete;
    ScanReport& operator=(const ScanReport&) = delete;

    // The interviews ended (stopped: the scan gave up waiting): logs the
    // summary and prints the document. Returns 0 for a complete document,
    // kIncomplete otherwise; a write error is the fatal line. Without a
    // network record it is the fatal line "Network scan found no network".
    int finish(bool stopped);

    // A stop request: logs it, prints what was gathered, then ends the
    // process by the signal (its default action, as if it had not been
    // caught). Returns at once, dropping the request, when the document was
    // printed already: the process is about to end with its own status.
    void stopRequested(int sig);

    // The time limit of the whole scan: logs it, prints what was gathered and
    // ends the process with kIncomplete. Returns when the document was
    // printed already.
    void outOfTime(std::chrono::seconds limit);

    // A fatal line was written on this thread: prints what was gathered; the
    // logger then ends the process with status 1. Returns at once for the
    // report's own fatal lines.
    void fatalLine();

private:
    enum class Outcome { Printed, NoNetwork };
    bool take();  // locks; false (unlocked again) when the document is out
    Outcome print(bool stopped, bool& complete);

    std::atomic<const ncp::ServiceInfo*> info_{nullptr};
    const ncp::JobProgress& progress_;
    std::mutex mutex_;      // held by the ending that prints; kept by one that ends the process
    bool printed_ = false;  // guarded by mutex_
};

}  // namespace mp::scan
