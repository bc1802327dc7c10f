// The simulated co-processor: a table of request handlers keyed by frame
// signature, the SoC requests of a real chip, and the bootloader's
// firmware-update mode.
//
// The host's bytes are cut into frames by the link's frame reader, but with
// the other end's rule (Resync::AtEveryFrame): a start byte is looked for
// before every frame and a frame that fails to decode costs only its start
// byte. The chip must differ from the host here: when it leaves its update
// mode early (a cancel, a refused image, a silent host) the rest of an
// XMODEM block can still arrive, and a 0xAA in it must not swallow the
// requests that follow.
//
// A simulated Zigbee network is added by registering its requests with on():
//     chip.on(0x0100, [](Chip& c, const Frame& rq) { c.answer(rq, {0x00, ...}); });
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "bootloader.h"
#include "ncp/link/frame.h"
#include "ncp/link/frame_reader.h"
#include "options.h"
#include "receiver.h"
#include "trace.h"
#include "wire.h"

namespace mp::emu {

class Chip {
public:
    using Clock = std::chrono::steady_clock;
    using Frame = mp::ncp::Frame;
    // Handles one request; answers through chip.answer(), or not at all.
    using Handler = std::function<void(Chip& chip, const Frame& request)>;

    Chip(const EmuOptions& options, Wire& wire, Trace& trace);

    // Adds or replaces the handler of a signature.
    void on(std::uint16_t signature, Handler handler);

    // Answers a request with a frame of the request's group and code carrying
    // data (status byte first). Honours --silent and --delay-ms.
    void answer(const Frame& request, std::vector<std::uint8_t> data);
    // Sends a frame nobody asked for (an event).
    void sendEvent(const Frame& frame);

    // Bytes written by the host; timers; when the main loop must call tick().
    void onBytes(const std::uint8_t* data, std::size_t len, Clock::time_point now);
    void tick(Clock::time_point now);
    std::optional<Clock::time_point> deadline() const;
    // The external receiver's line and exit while it runs (-1 otherwise), and
    // what to do when either is ready.
    int receiverFd() const { return receiver_.fd(); }
    int receiverExitFd() const { return receiver_.exitFd(); }
    void onReceiverReadable(Clock::time_point now);

    // True once an update was acknowledged and --exit-after-update was given.
    bool finished() const { return finished_; }

    Trace& trace() { return trace_; }
    const EmuOptions& options() const { return options_; }

private:
    void installSocHandlers();
    void handleFrame(const Frame& frame, Clock::time_point now);
    void enterUpdateMode(Clock::time_point now, bool cAlreadySent);
    void updateModeEnded(Clock::time_point now, bool complete, const std::string& refusal);

    const EmuOptions& options_;
    Wire& wire_;
    Trace& trace_;
    mp::ncp::FrameReader parser_{mp::ncp::Resync::AtEveryFrame};
    Bootloader bootloader_;
    ExternalReceiver receiver_;  // used instead of bootloader_ with --receiver
    std::map<std::uint16_t, Handler> handlers_;

    std::uint8_t appStatus_;                        // ping and version status; 0 after an update
    FirmwareVersion fw_;                            // what the version answer reports
    std::optional<Clock::time_point> dfuResultAt_;  // DFU result event due
    std::uint8_t resultStatus_ = 0;                 // status of the DFU result event due or sent
    bool resultSent_ = false;                       // the event went out; its acknowledgement is expected
    bool finished_ = false;
};

}  // namespace mp::emu
