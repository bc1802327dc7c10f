// The simulated co-processor: a table of request handlers keyed by frame
// signature, the SoC requests of a real chip, and the bootloader's
// firmware-update mode. One model serves the emulator (on a pseudo-terminal,
// on the steady clock) and the simulation (behind a simulated serial device,
// on a virtual clock).
//
// The model is driven from outside and never waits: its driver hands it the
// host's bytes (onBytes) and calls tick() when deadline() comes, each with
// the driver's clock's time. Its pauses (answer delays, split frames, a slow
// flash write) move the chip's own work time on (work_time.h); what it sends
// goes to the host line when the driver's time reaches its stamp.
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

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "chip/bootloader.h"
#include "chip/host_line.h"
#include "chip/options.h"
#include "chip/trace.h"
#include "chip/update_receiver.h"
#include "chip/wire.h"
#include "chip/work_time.h"
#include "loop/clock.h"
#include "ncp/link/frame.h"
#include "ncp/link/frame_reader.h"

namespace mp::chip {

class Chip {
public:
    using Frame = mp::ncp::Frame;
    // Handles one request; answers through chip.answer(), or not at all.
    using Handler = std::function<void(Chip& chip, const Frame& request)>;

    // `external`, when given, takes the bootloader's place in the update
    // mode (the emulator's --receiver); it must outlive the chip.
    Chip(const ChipOptions& chip, const FaultOptions& faults, HostLine& line, Trace& trace,
         UpdateReceiver* external = nullptr);

    // Adds or replaces the handler of a signature.
    void on(std::uint16_t signature, Handler handler);

    // Answers a request with a frame of the request's group and code carrying
    // data (status byte first). Honours the silent and delay faults.
    void answer(const Frame& request, std::vector<std::uint8_t> data);
    // Sends a frame nobody asked for (an event).
    void sendEvent(const Frame& frame);

    // Bytes written by the host, at the driver's time `now`.
    void onBytes(const std::uint8_t* data, std::size_t len, loop::TimePoint now);
    // Does what has fallen due by `now`: the bootloader's timers, the DFU
    // result event, and sending.
    void tick(loop::TimePoint now);
    // When tick() must next be called; nothing while nothing is due.
    std::optional<loop::TimePoint> deadline() const;
    // The external receiver has something to say (its line or its end).
    void onReceiverReadable(loop::TimePoint now);

    // ---- what the chip holds, for its owner's checks -----------------------

    // The status of ping and version answers: 0 while an application runs.
    std::uint8_t appStatus() const { return appStatus_; }
    const FirmwareVersion& firmware() const { return fw_; }
    // Successful updates acknowledged by the host, and the image the last
    // one installed (as received: padded to whole blocks).
    unsigned updates() const { return updates_; }
    const std::vector<std::uint8_t>& installedImage() const { return installed_; }
    bool inUpdateMode() const;

    Trace& trace() { return trace_; }
    const ChipOptions& options() const { return chip_; }

private:
    void installSocHandlers();
    void take(const std::uint8_t* data, std::size_t len);
    void handleFrame(const Frame& frame);
    void enterUpdateMode(bool cAlreadySent);
    void updateModeEnded(bool complete, const std::string& refusal);

    const ChipOptions& chip_;
    const FaultOptions& faults_;
    Trace& trace_;
    WorkTime time_;
    Wire wire_;
    mp::ncp::FrameReader parser_{mp::ncp::Resync::AtEveryFrame};
    Bootloader bootloader_;
    UpdateReceiver* external_;
    std::map<std::uint16_t, Handler> handlers_;

    std::uint8_t appStatus_;                      // ping and version status; 0 after an update
    FirmwareVersion fw_;                          // what the version answer reports
    std::optional<loop::TimePoint> dfuResultAt_;  // DFU result event due
    std::uint8_t resultStatus_ = 0;               // status of the DFU result event due or sent
    bool resultSent_ = false;                     // the event went out; its acknowledgement is expected
    std::vector<std::uint8_t> received_;          // the image of the transfer whose result is pending
    std::vector<std::uint8_t> installed_;
    unsigned updates_ = 0;
};

}  // namespace mp::chip
