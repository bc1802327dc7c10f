// Bootloader start and the firmware update: DFU start, the port taken from
// the reader, the XMODEM upload, the chip's result event and its
// acknowledgement, the port given back.
#include <algorithm>
#include <thread>

#include "common/log.h"
#include "ncp/service.h"
#include "ncp/vocabulary.h"

namespace mp::ncp {
namespace {

constexpr std::uint8_t kDfuSuccessEvent[] = {0xAA, 0x01, 0x80, 0x08, 0x00};

Err simpleRequest(Link& link, std::uint8_t code, std::uint8_t timeout) {
    auto [resp, err] = link.sendSync(Frame{0x20, code, {}, 0}, timeout);
    if (err) return err;
    return resp.validateResponse(1);
}

}  // namespace

Err Service::socBtlStart() { return simpleRequest(*link_, 0x06, 3); }

Err Service::socDfuStart() { return simpleRequest(*link_, 0x07, 10); }

Err Service::flashNcp() {
    (void)GetPathBin(options_.firmwareDir);  // a missing image ends the process here
    if (auto err = uploadXmodem())
        log::ncp().fatal("Upload xmodem start process failed", {log::f("error", err.text())});
    return {};
}

Err Service::uploadXmodem() {
    reports_.sendMessage(reports::SocMessage, std::string("FW_UPDATING"), 0, 0);
    if (auto err = socDfuStart()) log::ncp().fatal("failed sending dfu start", {log::f("error", err.text())});

    // Taking the port wakes the reader, so it does not depend on the chip
    // sending another byte, and it is bounded.
    if (auto err = link_->pauseReader(options_.portHandOverBound)) return err;
    log::ncp().info("x-modem starting..");
    if (auto err = startProcessUpdate(link_->port(), options_.xmodem, options_.firmwareDir))
        log::ncp().fatal("failed uploading ncp", {log::f("error", err.text())});
    log::ncp().debug("wait Dfu Result...");
    Err result = waitDfuResult(options_.dfuResultTimeout);
    if (!result) {
        std::this_thread::sleep_for(options_.settlePause);
        if (auto err = link_->resumeReader(options_.portHandOverBound)) return err;
        log::ncp().debug("FINISH uploadXmodem");
        reports_.sendMessage(reports::SocMessage, std::string("FW_UPDATED"), 0, 0);
        return {};
    }
    (void)link_->resumeReader(options_.portHandOverBound);
    return result;
}

// The wait for the chip's result event. One poller on the calling thread
// reads the port directly with reads bounded by the time left, so there is a
// single contender: when the time is up nobody is left reading the port and
// no late value can reach a later wait. A complete frame at the head of the
// buffer that is not the success event is dropped and scanning goes on.
Err Service::waitDfuResult(std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()); };
    Port& port = link_->port();
    std::uint8_t chunk[100];
    Bytes buf;
    for (;;) {
        if (left().count() <= 0) return statusError(status::Timeout);
        std::this_thread::sleep_for(std::min(options_.dfuPollPause, left()));
        if (left().count() <= 0) return statusError(status::Timeout);
        auto rd = port.read(chunk, sizeof chunk, left());
        if (rd.status == ReadStatus::TimedOut) return statusError(status::Timeout);
        if (rd.status == ReadStatus::Woken) continue;
        if (rd.status != ReadStatus::Data) return error(" Error reading port");
        buf.insert(buf.end(), chunk, chunk + rd.n);

        bool found = false;
        for (;;) {
            auto sof = std::find(buf.begin(), buf.end(), kSof);
            buf.erase(buf.begin(), sof);
            if (buf.size() < 5 || buf.size() < static_cast<std::size_t>(buf[1]) + 5) {
                log::ncp().debug("Partial frame received, awaiting more data");
                break;
            }
            if (std::equal(std::begin(kDfuSuccessEvent), std::end(kDfuSuccessEvent), buf.begin())) {
                found = true;
                break;
            }
            buf.erase(buf.begin(), buf.begin() + buf[1] + 5);  // another frame: drop it, look further
        }
        if (found) break;
    }
    log::ncp().debug("Dfu Result Success Evt");
    if (link_->send(Frame{0x40, 0x08, {0x00}, 0})) return error("Error sending response");
    log::ncp().debug("Dfu Result Response sent");
    return {};
}

}  // namespace mp::ncp
