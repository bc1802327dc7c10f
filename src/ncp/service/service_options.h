// The NCP service's settings: the device, the firmware directory and every
// wait, with the built-in values; tests shorten the waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "common/clock.h"
#include "ncp/firmware/firmware_files.h"
#include "ncp/firmware/xmodem.h"
#include "ncp/link/link.h"
#include "ncp/service/job_observer.h"
#include "ncp/service/ncp_queue.h"

namespace mp::ncp {

struct ServiceOptions {
    std::string device = "/dev/ttyUSB0";
    std::string firmwareDir = kFirmwareDir;
    LinkOptions link;                                                // length of one protocol second
    std::chrono::milliseconds retryWait = std::chrono::seconds(90);  // before the second discovery
    std::chrono::milliseconds dfuResultTimeout = std::chrono::seconds(5);
    std::chrono::milliseconds dfuPollPause = std::chrono::milliseconds(300);
    std::chrono::milliseconds settlePause = std::chrono::seconds(3);  // after the DFU result, before the reader resumes
    XmodemOptions xmodem;
    std::size_t queueCapacity = kNcpQueueCapacity;
    // false: a chip without a valid image is only reported (Init returns the
    // discovery's error) and never flashed; the scan tool's way.
    bool firmwareJobs = true;
    // Sees every NCP job queued, started and finished (not owned; it must
    // outlive the service's workers).
    JobObserver* observer = nullptr;
    // The clock of the retry wait.
    Clock* clock = &Clock::steady();
};

}  // namespace mp::ncp
