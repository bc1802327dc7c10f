// What changes the firmware on the chip: the bootloader start, and the
// firmware update through the chip's bootloader (image read and checked,
// DFU start, XMODEM upload over the lent port, the chip's result event and
// its acknowledgement, the port given back).
//
// Runs on the NCP worker, one job at a time; its waits (the pauses of the
// result wait, its time-out, the settling pause) go through the link's
// clock. Every failure of an update ends the process with a fatal line; so
// does an image that fails its checks, before anything is asked of the chip.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "ncp/firmware/firmware_files.h"
#include "ncp/firmware/xmodem.h"
#include "ncp/link/link.h"
#include "ncp/service/reports.h"

namespace mp::ncp {

using namespace std::chrono_literals;

struct FirmwareUpdateOptions {
    std::string firmwareDir = kFirmwareDir;
    std::chrono::milliseconds dfuResultTimeout = 5s;
    std::chrono::milliseconds dfuPollPause = 300ms;  // before each read of the result wait
    std::chrono::milliseconds settlePause = 3s;      // after the result, before the port goes back
    XmodemOptions xmodem;
};

class FirmwareUpdater {
public:
    FirmwareUpdater(Link& link, Reports& reports, FirmwareUpdateOptions options)
        : link_(link), reports_(reports), options_(std::move(options)) {}

    // The "soc.bootloader" job: the version file and the image are read and
    // checked first (a chip sent to its bootloader needs an image that can be
    // sent), then the bootloader start. Returns the request's error.
    Err startBootloader();
    Err socBtlStart();
    // DFU start; on success the port comes with the answer, as a lease.
    Result<PortLease> socDfuStart();
    // The "soc.flash" job: the version file and the image are checked, then
    // the update; it completes or ends the process. Stop requests are held
    // while it runs (see termination::Hold).
    Err flashNcp();
    // The update proper with an image that passed its checks; its caller
    // holds stop requests.
    Err uploadXmodem(std::vector<std::uint8_t> image);
    // The chip's result event, read from the lent port, and its
    // acknowledgement. "TIMEOUT", " Error reading port" or
    // "Error sending response". Its pauses and its time-out run on the
    // link's clock (Link::timers()), so a test drives them with a manual one.
    Err waitDfuResult(PortLease& port, std::chrono::milliseconds timeout);

    const FirmwareUpdateOptions& options() const { return options_; }

private:
    Link& link_;
    Reports& reports_;
    const FirmwareUpdateOptions options_;
};

}  // namespace mp::ncp
