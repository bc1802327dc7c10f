// The scan tool's command line: the agent's -d and -v, parsed by the agent's
// own parser, plus -firmware-dir for the directory that holds the shipped
// firmware version the chip is checked against, -stall for how long the
// scan waits without progress before it prints what it has, and -timeout
// for how long it may take in all.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "app/options.h"

namespace mp::scan {

struct ScanOptions {
    app::Options base;        // -d device, -v
    std::string firmwareDir;  // -firmware-dir; the hub's built-in directory by default
    // -stall: the scan stops when no device job has ended for this long. A
    // job is bounded by its requests' time-outs (a silent device costs 10 s
    // an attempt, a slow full interview a few minutes), so ten minutes only
    // end a scan whose chip has stopped making progress.
    std::chrono::seconds stall{600};
    // -timeout: the scan prints what it has and stops this long after it
    // started, however it progresses. -stall alone bounds only silence: jobs
    // that keep ending slowly keep a scan going (a silent device ends an
    // attempt every 10 s and takes 30 s; a network lists up to 119 devices).
    // An hour lets the largest listing of silent devices (119 x 30 s) finish.
    std::chrono::seconds timeout{3600};
};

struct ScanParseOutcome {
    ScanOptions options;
    int exitCode = -1;    // -1: go on; 2: bad command line or help
    std::string message;  // what goes to standard error before exiting
};

ScanParseOutcome parseScanOptions(const std::string& program, const std::vector<std::string>& args);
std::string scanUsage(const std::string& program);

}  // namespace mp::scan
