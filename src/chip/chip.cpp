/*
 * Runs the simulated chip. Host bytes arrive through onBytes and go to take(), which hands them to
 * the external receiver or the bootloader while either is active. Otherwise take() cuts them into
 * frames that handleFrame dispatches by signature to the handlers in handlers_. The DFU start
 * handler switches into update mode, and a complete transfer ends in updateModeEnded, which
 * schedules the DFU result event that tick() sends when due. The host's acknowledgement of that
 * event installs the received image. Each driver entry point first moves work time to the driver's
 * time and ends by flushing the wire up to it.
 */
#include "chip/chip.h"

#include <string>
#include <utility>

#include "ncp/firmware/xmodem.h"
#include "ncp/link/vocabulary.h"

namespace mp::chip {
namespace {

namespace sig = mp::ncp::sig;
constexpr std::uint8_t kPadByte = 0xEE;  // fills a version answer longer than 8 bytes
constexpr std::uint8_t kImageRefused = mp::ncp::status::FileChecksumError;  // DFU result of a refused image

}  // namespace

// Members are built in declaration order, so time_ exists before wire_ and bootloader_ take it by
// reference.
Chip::Chip(const ChipOptions& chip, const FaultOptions& faults, HostLine& line, Trace& trace, UpdateReceiver* external)
    : chip_(chip),
      faults_(faults),
      trace_(trace),
      wire_(line, faults, trace, time_),
      bootloader_(chip, faults, wire_, trace, time_),
      external_(external),
      appStatus_(chip.status),
      fw_(chip.fw) {
    // Because on() overwrites, handlers registered later can replace these SoC handlers.
    installSocHandlers();
}

void Chip::on(std::uint16_t signature, Handler handler) { handlers_[signature] = std::move(handler); }

void Chip::answer(const Frame& request, std::vector<std::uint8_t> data) {
    // The silent fault drops every answer sent through here, including those of handlers added
    // with on(); the delay pushes the frame's send stamp later.
    if (faults_.silent) return;
    time_.pause(faults_.delay);
    wire_.sendFrame(Frame{request.Group, request.Code, std::move(data), 0});
}

// Events skip the silent and delay faults.
void Chip::sendEvent(const Frame& frame) { wire_.sendFrame(frame); }

bool Chip::inUpdateMode() const { return bootloader_.active() || (external_ && external_->active()); }

void Chip::installSocHandlers() {
    on(sig::SocPing, [this](Chip&, const Frame& rq) {
        trace_.event("ping");
        answer(rq, {appStatus_});
    });
    on(sig::SocVersion, [this](Chip&, const Frame& rq) {
        trace_.event("version");
        std::vector<std::uint8_t> data = {appStatus_, chip_.transRev, chip_.productId,   fw_.major,
                                          fw_.minor,  fw_.maint,      chip_.stack.major, chip_.stack.minor};
        // Shorter lengths truncate the eight fields and longer ones pad, so a versionLength of 10
        // adds two 0xEE bytes.
        data.resize(chip_.versionLength, kPadByte);
        answer(rq, std::move(data));
    });
    on(sig::SocReset, [this](Chip&, const Frame& rq) {
        trace_.event("reset");
        if (faults_.silentReset) return;
        answer(rq, {chip_.resetStatus});
    });
    on(sig::SocBootloaderStart, [this](Chip&, const Frame& rq) {
        trace_.event("bootloader-start");
        answer(rq, {chip_.btlStatus});
    });
    on(sig::SocDfuStart, [this](Chip&, const Frame& rq) {
        trace_.event("dfu-start");
        // Update mode starts only on a zero DFU status and without the silent fault.
        const bool enters = chip_.dfuStatus == 0 && !faults_.silent;
        if (enters && chip_.cWithDfuAnswer && !external_) {
            // The receiver's first 'C' right behind the answer, in one write:
            // the host reads both at once.
            time_.pause(faults_.delay);
            // The frame is built here instead of through answer() so that it and the 'C' leave in
            // one write; enterUpdateMode(true) then tells the bootloader its first 'C' is already
            // out.
            std::vector<std::uint8_t> bytes = Frame{rq.Group, rq.Code, {chip_.dfuStatus}, 0}.toBytes();
            bytes.push_back(mp::ncp::kXmodemCrcRequest);
            wire_.sendRaw(bytes);
            enterUpdateMode(true);
            return;
        }
        // The answer is queued before the switch, so it precedes anything the bootloader sends.
        answer(rq, {chip_.dfuStatus});
        if (enters) enterUpdateMode(false);
    });
    // The host's acknowledgement of the DFU result event (group 0x40).
    on(sig::SocDfuResult, [this](Chip&, const Frame&) {
        if (!resultSent_) {
            trace_.event("unexpected-ack");
            return;
        }
        trace_.event("ack-received");
        resultSent_ = false;
        // A non-zero result leaves the application status, version and installed image as they
        // were.
        if (resultStatus_ != 0) return;
        appStatus_ = 0;
        // Without a configured updateVersion, the version answer keeps chip_.fw.
        fw_ = chip_.updateVersion.value_or(chip_.fw);
        installed_ = std::move(received_);
        received_.clear();
        ++updates_;
        trace_.event("updated " + fw_.text());
    });
}

void Chip::enterUpdateMode(bool cAlreadySent) {
    if (external_) {
        if (!external_->start()) return;                  // traced; the chip stays in its application
        std::vector<std::uint8_t> rest = parser_.take();  // bytes behind the DFU start are the receiver's
        if (!rest.empty()) external_->feed(rest.data(), rest.size());
        return;
    }
    bootloader_.start(cAlreadySent);
    // Bytes behind the DFU start request are the bootloader's.
    std::vector<std::uint8_t> rest = parser_.take();
    // Re-feeding through take() sends these bytes to the bootloader, which is now active, instead
    // of back to the frame parser.
    if (!rest.empty()) take(rest.data(), rest.size());
}

void Chip::updateModeEnded(bool complete, const std::string& refusal) {
    if (!complete) return;  // cancelled or failed: back to the application
    if (faults_.noDfuResult) {
        trace_.event("dfu-result suppressed");
        return;
    }
    // A refusal overrides the configured result; the external receiver passes none, so its
    // transfers report chip_.dfuResult.
    resultStatus_ = refusal.empty() ? chip_.dfuResult : kImageRefused;
    received_ = bootloader_.image();
    // The due time counts from the chip's work time, and tick() sends the event once it is
    // reached.
    dfuResultAt_ = time_.at() + chip_.dfuResultDelay;
}

void Chip::onReceiverReadable(loop::TimePoint now) {
    if (!external_) return;
    time_.startAt(now);
    const std::vector<std::uint8_t> bytes = external_->collect();
    if (!bytes.empty()) wire_.sendRaw(bytes);
    if (!external_->active()) updateModeEnded(external_->complete(), {});
    wire_.flush(now);
}

void Chip::handleFrame(const Frame& frame) {
    const auto sig = frame.signature();
    trace_.event("request " + mp::ncp::signatureText(sig) + " " + mp::ncp::frameText(frame));
    auto it = handlers_.find(sig);
    if (it == handlers_.end()) {
        trace_.event("unknown " + mp::ncp::signatureText(sig));  // a real chip may stay silent too
        return;
    }
    // Calling through a copy keeps the running closure alive if it calls on() for its own
    // signature.
    Handler handler = it->second;  // a handler may replace itself
    handler(*this, frame);
}

void Chip::onBytes(const std::uint8_t* data, std::size_t len, loop::TimePoint now) {
    time_.startAt(now);
    take(data, len);
    wire_.flush(now);
}

void Chip::take(const std::uint8_t* data, std::size_t len) {
    if (external_ && external_->active()) {
        external_->feed(data, len);
        return;
    }
    if (bootloader_.active()) {
        const std::size_t used = bootloader_.feed(data, len);
        if (bootloader_.active()) return;
        // Once the bootloader stops, the bytes it did not use go to the frame parser, so requests
        // behind an early end are still read.
        updateModeEnded(bootloader_.outcome() == Bootloader::Outcome::Complete, bootloader_.refusal());
        data += used;
        len -= used;
    }
    parser_.append(data, len);
    // A handler that enters update mode stops this loop; enterUpdateMode has already moved the
    // parser's remaining bytes on.
    while (!bootloader_.active() && !(external_ && external_->active())) {
        auto next = parser_.next();
        if (!next) break;
        if (next->err) {
            trace_.event("bad-frame " + next->err.text());
            continue;
        }
        handleFrame(next->value);
    }
}

void Chip::tick(loop::TimePoint now) {
    time_.startAt(now);
    if (bootloader_.active()) bootloader_.tick();
    if (dfuResultAt_ && time_.at() >= *dfuResultAt_) {
        dfuResultAt_.reset();
        const std::uint8_t st = resultStatus_;
        sendEvent(Frame::of(mp::ncp::kind::Event, sig::SocDfuResult, {st}));
        trace_.event("dfu-result " + hexByte(st));
        // Arms the acknowledgement handler; an ack before this point is traced as unexpected.
        resultSent_ = true;
    }
    wire_.flush(now);
}

std::optional<loop::TimePoint> Chip::deadline() const {
    // The chip's own timers can do nothing before it is done with its work.
    std::optional<loop::TimePoint> work = bootloader_.deadline();
    if (dfuResultAt_ && (!work || *dfuResultAt_ < *work)) work = dfuResultAt_;
    // For example, with the bootloader idle, the result due at 3 ms, work time at 4 ms and the
    // wire due at 5 ms, work is raised to 4 ms and 4 ms is returned.
    if (work && *work < time_.at()) work = time_.at();
    std::optional<loop::TimePoint> d = wire_.deadline();
    if (work && (!d || *work < *d)) d = work;
    return d;
}

}  // namespace mp::chip
