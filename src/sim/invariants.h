// What every simulated case must show, judged by the runner's parent from
// the case's record (case_runner.h): how it ended, its log, the bus, the
// chip, the stops and the resources it leaves. Each violation is named:
//
//   end.bound            the run ends within the waits its faults allow, in virtual time
//   end.status           the ending agrees with the log: 0 once acquired, 1 with exactly one
//                        fatal line as the last line, 2 for a bad command line, or death by
//                        a stop signal the scenario sent
//   log.layout           every log line has the console layout
//   counts.broker        Start's retry lines say 1, 4, 9, ... and are that many seconds apart;
//                        nine of them before the broker's fatal line
//   counts.discovery     at most two discoveries, the second 90 s after the first failed
//   counts.xmodem        at most ten refused blocks in an upload; nothing sent before the first 'C'
//   counts.dfu-result    a missing DFU result ends the update 5 s after the wait began
//   bus.starting         STARTING reached the broker, or a line names it undelivered, or the
//                        bus never came up and the run ended with the broker's fatal line
//   bus.commands         a command the agent acknowledged is named in a line before the end
//   chip.image           an update the chip took holds the shipped image, byte for byte
//   chip.unfinished      a run that started an update which did not finish never exits 0
//   chip.corrupt         an image the scenario broke never reaches the chip (no DFU start)
//   chip.application     a good image and a working receiver leave the chip an application
//   stop.held            a stop during an update waits for its end
//   stop.honoured        the stop that ends a run is the first one sent; none sent before
//                        the success leaves exit 0
//   resources.line       the line's settings and its exclusive mode are as they were found
//   resources.descriptors no file left open, at most one of each long-lived descriptor
//   resources.blocking   no call that blocks the process
//   sanitizer            ASan and UBSan report nothing
#pragma once

#include <string>
#include <vector>

#include "sim/case_runner.h"

namespace mp::sim {

struct Violation {
    std::string name;
    std::string detail;
};

std::vector<Violation> checkCase(const CaseRecord& record);

}  // namespace mp::sim
