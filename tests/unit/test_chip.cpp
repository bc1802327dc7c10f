// The chip model driven in-process on virtual time: what it sends, and at
// which moment, when its pauses (answer delays, split frames, a slow flash
// write) and its bootloader's pacing apply. The emulator's tests show the
// same model on a pseudo-terminal; here every moment is exact.
#include "chip/chip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "chip/crc16.h"
#include "ncp/firmware/xmodem.h"
#include "ncp/link/vocabulary.h"

namespace mp::chip {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using mp::ncp::Frame;
namespace sig = mp::ncp::sig;

constexpr std::uint8_t kC = mp::ncp::kXmodemCrcRequest, kAck = mp::ncp::kXmodemAck, kEot = mp::ncp::kXmodemEot;
constexpr loop::TimePoint kStart = loop::VirtualClock::kStart;

// What reached the host, and when (since the start).
struct Sent {
    loop::Duration at;
    Bytes bytes;
    bool operator==(const Sent&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Sent& s) {
    os << std::chrono::duration_cast<std::chrono::microseconds>(s.at).count() << "us [";
    for (auto b : s.bytes) os << ' ' << static_cast<int>(b);
    return os << " ]";
}

class RecordingLine final : public HostLine {
public:
    explicit RecordingLine(const loop::TimePoint& now) : now_(now) {}
    std::size_t write(const std::uint8_t* data, std::size_t len) override {
        sent.push_back({now_ - kStart, Bytes(data, data + len)});
        return 0;
    }
    std::vector<Sent> sent;

private:
    const loop::TimePoint& now_;
};

class RecordingTrace final : public Trace {
public:
    void event(std::string_view line) override { events.emplace_back(line); }
    std::vector<std::string> events;
};

// A chip and a driver that calls tick() at each deadline the chip names.
struct Rig {
    explicit Rig(ChipOptions c = {}, FaultOptions f = {}) : chipOptions(std::move(c)), faults(std::move(f)) {
        chip = std::make_unique<Chip>(chipOptions, faults, line, trace);
    }
    void hostWrites(const Bytes& b) { chip->onBytes(b.data(), b.size(), now); }
    void runFor(loop::Duration d) {
        const loop::TimePoint end = now + d;
        for (auto due = chip->deadline(); due && *due <= end; due = chip->deadline()) {
            now = std::max(now, *due);
            chip->tick(now);
        }
        now = end;
    }
    // What reached the host since the last call.
    std::vector<Sent> take() { return std::exchange(line.sent, {}); }

    ChipOptions chipOptions;
    FaultOptions faults;
    loop::TimePoint now = kStart;
    RecordingLine line{now};
    RecordingTrace trace;
    std::unique_ptr<Chip> chip;
};

// An answer: the request's group byte (kind Request) and code.
Bytes frameBytes(std::uint16_t signature, Bytes data) {
    return Frame::of(mp::ncp::kind::Request, signature, std::move(data)).toBytes();
}
Bytes request(std::uint16_t signature) { return Frame::request(signature).toBytes(); }

Bytes block(std::size_t index, const Bytes& payload) {
    const auto seq = static_cast<std::uint8_t>((index + 1) & 0xFF);
    Bytes b = {mp::ncp::kXmodemSoh, seq, static_cast<std::uint8_t>(255 - seq)};
    b.insert(b.end(), payload.begin(), payload.end());
    const std::uint16_t crc = crc16Xmodem(payload.data(), payload.size());
    b.push_back(static_cast<std::uint8_t>(crc >> 8));
    b.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    return b;
}

// A pause moves the chip's own time: what it sends comes that much later,
// and a request that arrives while it is busy waits for it, as the bytes of
// a busy chip wait in its line.
TEST(ChipTime, PausesDelayWhatTheChipSends) {
    const Bytes ping = frameBytes(sig::SocPing, {0x00});
    const Bytes version = frameBytes(sig::SocVersion, {0x00, 0x01, 0x02, 1, 2, 3, 6, 7});
    auto piecesOf = [](const Bytes& b, loop::Duration start) {
        std::vector<Sent> out{{start, Bytes(b.begin(), b.begin() + 3)}};
        for (std::size_t pos = 3; pos < b.size(); pos += 2) {
            start += 5ms;
            out.push_back({start, Bytes(b.begin() + static_cast<std::ptrdiff_t>(pos),
                                        b.begin() + static_cast<std::ptrdiff_t>(std::min(pos + 2, b.size())))});
        }
        return out;
    };
    FaultOptions delayed;
    delayed.delay = 400ms;
    FaultOptions split;
    split.split = true;
    FaultOptions both = split;
    both.delay = 100ms;
    struct Case {
        const char* name;
        FaultOptions faults;
        std::vector<Bytes> requests;  // written at once, one after the other
        std::vector<Sent> expected;
    };
    std::vector<Sent> splitPingThenVersion = piecesOf(ping, 100ms);
    for (const Sent& s : piecesOf(version, 100ms + 5ms * 2 + 100ms)) splitPingThenVersion.push_back(s);
    const std::vector<Case> cases = {
        {"no pause", {}, {request(sig::SocPing)}, {{0ms, ping}}},
        {"answer delay", delayed, {request(sig::SocPing)}, {{400ms, ping}}},
        {"a request while busy waits",
         delayed,
         {request(sig::SocPing), request(sig::SocPing)},
         {{400ms, ping}, {800ms, ping}}},
        {"split frame", split, {request(sig::SocVersion)}, piecesOf(version, 0ms)},
        {"split frames after their delays",
         both,
         {request(sig::SocPing), request(sig::SocVersion)},
         splitPingThenVersion},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig({}, c.faults);
        for (const Bytes& rq : c.requests) rig.hostWrites(rq);
        rig.runFor(2s);
        EXPECT_EQ(rig.take(), c.expected);
    }
}

// The bootloader's 'C': at once or late, glued to the DFU-start answer or
// not, repeated at its interval until the first block starts.
TEST(ChipTime, BootloaderPacesItsCrcRequests) {
    const Bytes dfuAnswer = frameBytes(sig::SocDfuStart, {0x00});
    Bytes glued = dfuAnswer;
    glued.push_back(kC);
    struct Case {
        const char* name;
        std::chrono::milliseconds firstC;
        std::chrono::milliseconds interval;
        bool cWithAnswer;
        bool noC;
        std::vector<Sent> expected;  // in the first 25 s
    };
    const std::vector<Case> cases = {
        {"ready at once", 0ms, 1000ms, false, false, {}},
        {"late first C, then every 10 s",
         2500ms,
         10000ms,
         false,
         false,
         {{0ms, dfuAnswer}, {2500ms, {kC}}, {12500ms, {kC}}, {22500ms, {kC}}}},
        {"glued to the answer, then every 10 s",
         0ms,
         10000ms,
         true,
         false,
         {{0ms, glued}, {10000ms, {kC}}, {20000ms, {kC}}}},
        {"never", 0ms, 1000ms, false, true, {{0ms, dfuAnswer}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChipOptions options;
        options.firstCDelay = c.firstC;
        options.cInterval = c.interval;
        options.cWithDfuAnswer = c.cWithAnswer;
        FaultOptions faults;
        faults.noC = c.noC;
        Rig rig(options, faults);
        rig.hostWrites(request(sig::SocDfuStart));
        rig.runFor(25s);
        std::vector<Sent> expected = c.expected;
        if (expected.empty()) {  // one per second from the answer on
            expected.push_back({0ms, dfuAnswer});
            for (int s = 0; s <= 25; ++s) expected.push_back({std::chrono::seconds(s), {kC}});
        }
        EXPECT_EQ(rig.take(), expected);
    }
}

// A bootloader that is not ready yet does not hear what the host sends
// before its first 'C' (a sender that does not wait for it loses its block).
TEST(ChipTime, BootloaderHearsNothingBeforeItsFirstC) {
    ChipOptions options;
    options.firstCDelay = 500ms;
    Rig rig(options);
    rig.hostWrites(request(sig::SocDfuStart));
    rig.runFor(100ms);
    rig.take();
    const Bytes payload(128, 0x5A);
    rig.hostWrites(block(0, payload));
    rig.runFor(300ms);
    EXPECT_EQ(rig.take(), (std::vector<Sent>{})) << "no answer to a block sent too early";
    EXPECT_NE(std::find(rig.trace.events.begin(), rig.trace.events.end(), "ignored 133 before the first C"),
              rig.trace.events.end());
    rig.runFor(200ms);
    EXPECT_EQ(rig.take(), (std::vector<Sent>{{500ms, {kC}}}));
    rig.hostWrites(block(0, payload));
    rig.runFor(10ms);
    EXPECT_EQ(rig.take(), (std::vector<Sent>{{600ms, {kAck}}}));
}

// A slow flash write delays each block's answer; the DFU result event
// follows the EOT's answer by its delay; once acknowledged, the chip runs
// the image it received.
TEST(ChipTime, SlowFlashWriteThenResultThenTheNewImage) {
    ChipOptions options;
    options.status = 0x98;
    options.updateVersion = FirmwareVersion{2, 0, 1};
    options.dfuResultDelay = 100ms;
    FaultOptions faults;
    faults.slowAck = 30ms;
    Rig rig(options, faults);
    rig.hostWrites(request(sig::SocDfuStart));
    rig.runFor(1ms);
    rig.take();  // the answer and the first 'C'

    const Bytes first(128, 0x11), second(128, 0x22);
    rig.hostWrites(block(0, first));
    rig.runFor(10ms);
    rig.hostWrites(block(1, second));  // while the first block is still being written
    rig.runFor(100ms);
    EXPECT_EQ(rig.take(), (std::vector<Sent>{{31ms, {kAck}}, {61ms, {kAck}}}));

    rig.hostWrites({kEot});
    rig.runFor(1s);
    const Bytes event = Frame::of(mp::ncp::kind::Event, sig::SocDfuResult, {0x00}).toBytes();
    EXPECT_EQ(rig.take(), (std::vector<Sent>{{141ms, {kAck}}, {241ms, event}}));
    EXPECT_EQ(rig.chip->updates(), 0u) << "not before the host acknowledges";

    rig.hostWrites(Frame::of(mp::ncp::kind::Answer, sig::SocDfuResult, {0x00}).toBytes());
    Bytes image = first;
    image.insert(image.end(), second.begin(), second.end());
    EXPECT_EQ(rig.chip->updates(), 1u);
    EXPECT_EQ(rig.chip->installedImage(), image);
    EXPECT_EQ(rig.chip->appStatus(), 0x00);
    EXPECT_EQ(rig.chip->firmware(), (FirmwareVersion{2, 0, 1}));
}

}  // namespace
}  // namespace mp::chip
