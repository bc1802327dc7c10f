/*
 * Emulates a co-processor chip on the host's wire. onBytes sends incoming bytes to the active
 * bootloader or external receiver; otherwise a frame parser splits them into frames, which are
 * dispatched by signature to handlers installed at construction. A DFU start request switches the
 * chip into update mode and passes along any bytes already buffered behind it. A completed update
 * schedules a DFU result event, which tick sends once due, and the host's acknowledgement then
 * adopts the new firmware version. deadline tells the caller when tick must next run.
 */
#include "chip.h"

#include <string>

#include "ncp/firmware/xmodem.h"
#include "ncp/link/vocabulary.h"
#include "trace.h"

namespace mp::emu {
namespace {

namespace sig = mp::ncp::sig;
constexpr std::uint8_t kPadByte = 0xEE;  // fills a version answer longer than 8 bytes
constexpr std::uint8_t kImageRefused = mp::ncp::status::FileChecksumError;  // DFU result of a refused image

}  // namespace

Chip::Chip(const EmuOptions& options, Wire& wire, Trace& trace)
    : options_(options),
      wire_(wire),
      trace_(trace),
      bootloader_(options, wire, trace),
      receiver_(options.chip.receiver, wire, trace, options.verbose),
      appStatus_(options.chip.status),
      fw_(options.chip.fw) {
    installSocHandlers();
}

// Registering a signature again replaces its earlier handler.
void Chip::on(std::uint16_t signature, Handler handler) { handlers_[signature] = std::move(handler); }

void Chip::answer(const Frame& request, std::vector<std::uint8_t> data) {
    // In silent fault mode nothing is sent. Otherwise each answer waits the configured delay and
    // echoes the request's group and code with a trailer of 0.
    if (options_.faults.silent) return;
    sleepFor(options_.faults.delay);
    wire_.sendFrame(Frame{request.Group, request.Code, std::move(data), 0});
}

void Chip::sendEvent(const Frame& frame) { wire_.sendFrame(frame); }

void Chip::installSocHandlers() {
    const ChipOptions& c = options_.chip;
    const FaultOptions& f = options_.faults;

    on(sig::SocPing, [this](Chip&, const Frame& rq) {
        trace_.event("ping");
        answer(rq, {appStatus_});
    });
    on(sig::SocVersion, [this, &c](Chip&, const Frame& rq) {
        trace_.event("version");
        std::vector<std::uint8_t> data = {appStatus_, c.transRev, c.productId,   fw_.major,
                                          fw_.minor,  fw_.maint,  c.stack.major, c.stack.minor};
        // resize pads with kPadByte when versionLength exceeds the eight fields and truncates when
        // it is shorter. For example, a length of 10 appends two pad bytes.
        data.resize(c.versionLength, kPadByte);
        answer(rq, std::move(data));
    });
    on(sig::SocReset, [this, &c, &f](Chip&, const Frame& rq) {
        trace_.event("reset");
        if (f.silentReset) return;
        answer(rq, {c.resetStatus});
    });
    on(sig::SocBootloaderStart, [this, &c](Chip&, const Frame& rq) {
        trace_.event("bootloader-start");
        answer(rq, {c.btlStatus});
    });
    on(sig::SocDfuStart, [this, &c, &f](Chip&, const Frame& rq) {
        trace_.event("dfu-start");
        // Update mode is entered only on a zero DFU status when not silent. The combined write
        // applies only when no external receiver is configured, so the built-in bootloader is
        // used.
        const bool enters = c.dfuStatus == 0 && !f.silent;
        if (enters && c.cWithDfuAnswer && c.receiver.empty()) {
            // The receiver's first 'C' right behind the answer, in one write:
            // the host reads both at once.
            sleepFor(f.delay);
            std::vector<std::uint8_t> bytes = Frame{rq.Group, rq.Code, {c.dfuStatus}, 0}.toBytes();
            bytes.push_back(mp::ncp::kXmodemCrcRequest);
            wire_.sendRaw(bytes);
            // Passing true tells the bootloader its first 'C' is already on the wire, so it does
            // not send another.
            enterUpdateMode(Clock::now(), true);
            return;
        }
        answer(rq, {c.dfuStatus});
        if (enters) enterUpdateMode(Clock::now(), false);
    });
    // The host's acknowledgement of the DFU result event (group 0x40).
    on(sig::SocDfuResult, [this, &c](Chip&, const Frame&) {
        if (!resultSent_) {
            trace_.event("unexpected-ack");
            return;
        }
        trace_.event("ack-received");
        resultSent_ = false;
        // A nonzero result leaves the application status and version untouched. Only success
        // adopts updateVersion, or the configured firmware when none is set.
        if (resultStatus_ != 0) return;
        appStatus_ = 0;
        fw_ = c.updateVersion.value_or(c.fw);
        trace_.event("updated " + fw_.text());
        if (options_.exitAfterUpdate) finished_ = true;
    });
}

void Chip::enterUpdateMode(Clock::time_point now, bool cAlreadySent) {
    if (!options_.chip.receiver.empty()) {
        // If the receiver fails to start, the buffered bytes stay in the parser and keep being
        // read as frames.
        if (!receiver_.start()) return;                   // traced; the chip stays in its application
        std::vector<std::uint8_t> rest = parser_.take();  // bytes behind the DFU start are the receiver's
        if (!rest.empty()) receiver_.feed(rest.data(), rest.size());
        return;
    }
    bootloader_.start(now, cAlreadySent);
    // Bytes behind the DFU start request are the bootloader's.
    std::vector<std::uint8_t> rest = parser_.take();
    // The bootloader is active now, so onBytes feeds these bytes to it instead of back into the
    // parser.
    if (!rest.empty()) onBytes(rest.data(), rest.size(), now);
}

void Chip::updateModeEnded(Clock::time_point now, bool complete, const std::string& refusal) {
    if (!complete) return;  // cancelled or failed: back to the application
    if (options_.faults.noDfuResult) {
        trace_.event("dfu-result suppressed");
        return;
    }
    // A non-empty refusal reason overrides the configured result with the refused-image status.
    resultStatus_ = refusal.empty() ? options_.chip.dfuResult : kImageRefused;
    // The event is not sent here; tick sends it once dfuResultDelay has passed.
    dfuResultAt_ = now + options_.chip.dfuResultDelay;
}

void Chip::onReceiverReadable(Clock::time_point now) {
    receiver_.onReadable();
    // The receiver path passes no refusal text, so a complete transfer always reports the
    // configured dfuResult.
    if (!receiver_.active()) updateModeEnded(now, receiver_.outcome() == ExternalReceiver::Outcome::Complete, {});
}

void Chip::handleFrame(const Frame& frame, Clock::time_point) {
    const auto sig = frame.signature();
    trace_.event("request " + mp::ncp::signatureText(sig) + " " + mp::ncp::frameText(frame));
    auto it = handlers_.find(sig);
    if (it == handlers_.end()) {
        trace_.event("unknown " + mp::ncp::signatureText(sig));  // a real chip may stay silent too
        return;
    }
    // The handler is copied so that a handler replacing its own map entry does not destroy the
    // callable while it runs.
    Handler handler = it->second;  // a handler may replace itself
    handler(*this, frame);
}

void Chip::onBytes(const std::uint8_t* data, std::size_t len, Clock::time_point now) {
    if (receiver_.active()) {
        receiver_.feed(data, len);
        return;
    }
    if (bootloader_.active()) {
        const std::size_t used = bootloader_.feed(data, len, now);
        // While the bootloader stays active it owns every byte. Once it finishes, the bytes past
        // used are parsed as frames.
        if (bootloader_.active()) return;
        updateModeEnded(now, bootloader_.outcome() == Bootloader::Outcome::Complete, bootloader_.refusal());
        data += used;
        len -= used;
    }
    parser_.append(data, len);
    // The loop stops as soon as a handler enters update mode, so that frame parsing stops there.
    while (!bootloader_.active() && !receiver_.active()) {
        auto next = parser_.next();
        if (!next) break;
        // A malformed frame is traced and skipped, and parsing goes on with the following bytes.
        if (next->err) {
            trace_.event("bad-frame " + next->err.text());
            continue;
        }
        handleFrame(next->value, now);
    }
}

void Chip::tick(Clock::time_point now) {
    if (bootloader_.active()) bootloader_.tick(now);
    if (dfuResultAt_ && now >= *dfuResultAt_) {
        // Clearing the time first makes the event go out only once. resultSent_ then arms the
        // acknowledgement handler.
        dfuResultAt_.reset();
        const std::uint8_t st = resultStatus_;
        sendEvent(Frame::of(mp::ncp::kind::Event, sig::SocDfuResult, {st}));
        trace_.event("dfu-result " + hexByte(st));
        resultSent_ = true;
    }
}

std::optional<Chip::Clock::time_point> Chip::deadline() const {
    std::optional<Clock::time_point> d = bootloader_.deadline();
    // The earliest of the bootloader's deadline and the pending result time is returned, or
    // nothing when neither is set.
    if (dfuResultAt_ && (!d || *dfuResultAt_ < *d)) d = dfuResultAt_;
    return d;
}

}  // namespace mp::emu
