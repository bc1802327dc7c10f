// The co-processor emulator, checked for what other tests rely on: SoC
// answers as configured through the link, line faults the reader must cope
// with, and the bootloader's XMODEM receiver with its DFU result event.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ncp/firmware/xmodem.h"
#include "ncp/link/frame.h"
#include "ncp/link/link.h"
#include "ncp/link/serial_port.h"
#include "ncp/link/vocabulary.h"
#include "support/captured_log.h"
#include "support/emulator.h"
#include "support/temp_dir.h"
#include "support/temp_file.h"

namespace mp::ncp {
namespace {

using namespace std::chrono_literals;
using mp::test::CapturedLog;
using mp::test::Emulator;

constexpr std::uint8_t kSoh = kXmodemSoh, kEot = kXmodemEot, kAck = kXmodemAck, kNak = kXmodemNak, kCan = kXmodemCan,
                       kC = kXmodemCrcRequest;

std::uint16_t crc16(const std::uint8_t* p, std::size_t n) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= static_cast<std::uint16_t>(p[i] << 8);
        for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : crc << 1;
    }
    return crc;
}

Bytes payloadOf(std::size_t index) {
    Bytes p(128);
    for (std::size_t k = 0; k < p.size(); ++k) p[k] = static_cast<std::uint8_t>(index * 7 + k);
    return p;
}

enum class Damage { None, Crc, Complement };

// The 133-byte block of an image index (block number index + 1).
Bytes block(std::size_t index, Damage damage = Damage::None, std::optional<std::uint8_t> seqOverride = {}) {
    const auto seq = seqOverride.value_or(static_cast<std::uint8_t>((index + 1) & 0xFF));
    Bytes b = {kSoh, seq, static_cast<std::uint8_t>(255 - seq)};
    Bytes p = payloadOf(index);
    b.insert(b.end(), p.begin(), p.end());
    std::uint16_t crc = crc16(p.data(), p.size());
    if (damage == Damage::Crc) crc ^= 0x0001;
    if (damage == Damage::Complement) b[2] ^= 0x10;
    b.push_back(static_cast<std::uint8_t>(crc >> 8));
    b.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    return b;
}

// Reads the port directly (no reader task), keeping bytes across calls.
class DirectLine {
public:
    explicit DirectLine(Port& port) : port_(port) {}

    bool write(const Bytes& b) { return port_.write(b.data(), b.size()).ok(); }

    // Collects n bytes, or fewer if bound runs out.
    Bytes take(std::size_t n, std::chrono::milliseconds bound) {
        fill(n, bound);
        const std::size_t k = std::min(n, buffer_.size());
        Bytes out(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(k));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(k));
        return out;
    }
    // The next byte that is not a 'C' (the receiver may repeat 'C' until our
    // first block reaches it).
    std::optional<std::uint8_t> answer(std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            Bytes one = take(1, std::max(left, 0ms));
            if (one.empty()) return std::nullopt;
            if (one[0] != kC) return one[0];
        }
    }
    // Waits for a 'C', dropping whatever came before it.
    bool waitForC(std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            Bytes one = take(1, std::max(left, 0ms));
            if (one.empty()) return false;
            if (one[0] == kC) return true;
        }
    }
    void dropCs() {
        fill(1, 0ms);
        while (!buffer_.empty() && buffer_.front() == kC) buffer_.erase(buffer_.begin());
    }

private:
    void fill(std::size_t n, std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (buffer_.size() < n) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() < 0) return;
            std::uint8_t buf[100];
            ReadOutcome r = port_.read(buf, sizeof buf, left);
            if (r.status == ReadStatus::Woken) continue;  // a wake left over from the pause
            if (r.status != ReadStatus::Data) return;
            buffer_.insert(buffer_.end(), buf, buf + r.n);
        }
    }

    Port& port_;
    Bytes buffer_;
};

class EmulatorTest : public testing::Test {
protected:
    // Starts the emulator and opens its line; the link is made on demand.
    void start(std::vector<std::string> args) {
        emu_ = std::make_unique<Emulator>(std::move(args));
        ASSERT_TRUE(emu_->ok()) << emu_->error();
        auto opened = SerialPort::open(emu_->path());
        ASSERT_TRUE(opened.ok()) << opened.err.text();
        port_.reset(opened.value);
    }
    Link& link(std::chrono::milliseconds second = 1000ms) {
        if (!link_) {
            link_ = std::make_unique<Link>(*port_, LinkOptions{second});
            link_->startReader();
        }
        return *link_;
    }
    // DFU start written directly; true once it was answered with status 0.
    bool enterDfu(DirectLine& line) {
        if (!line.write(Frame::request(sig::SocDfuStart).toBytes())) return false;
        return line.take(6, 2s) == Bytes{0xAA, 0x01, 0x20, 0x07, 0x00, 0x2E};
    }

    CapturedLog log_;
    std::unique_ptr<Emulator> emu_;
    std::unique_ptr<SerialPort> port_;
    std::unique_ptr<Link> link_;
};

// SoC requests answered as the options say; silence shows as TIMEOUT.
TEST_F(EmulatorTest, SocAnswersAsConfigured) {
    const Bytes defaultVersion = {0x00, 0x01, 0x02, 1, 2, 3, 6, 7};
    Bytes longVersion = defaultVersion;
    longVersion.resize(12, 0xEE);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::uint8_t code;          // group 0x20
        std::optional<Bytes> data;  // nothing: no answer (TIMEOUT)
    };
    const std::vector<Case> cases = {
        {"ping", {}, 0x00, Bytes{0x00}},
        {"ping without image", {"--status", "0x98"}, 0x00, Bytes{0x98}},
        {"version", {}, 0x02, defaultVersion},
        {"version with invalid image", {"--status", "0x96"}, 0x02, Bytes{0x96, 0x01, 0x02, 1, 2, 3, 6, 7}},
        {"version numbers",
         {"--fw-version", "10.0.0", "--stack-version", "6.10", "--trans-rev", "3", "--product-id", "0x11"},
         0x02,
         Bytes{0x00, 0x03, 0x11, 10, 0, 0, 6, 10}},
        {"short version", {"--version-length", "7"}, 0x02, Bytes{0x00, 0x01, 0x02, 1, 2, 3, 6}},
        {"long version", {"--version-length", "12"}, 0x02, longVersion},
        {"reset", {}, 0x01, Bytes{0x00}},
        {"reset refused", {"--reset-status", "0x01"}, 0x01, Bytes{0x01}},
        {"silent reset", {"--silent-reset"}, 0x01, std::nullopt},
        {"silent chip", {"--silent"}, 0x00, std::nullopt},
        {"bootloader start", {}, 0x06, Bytes{0x00}},
        {"bootloader start refused", {"--btl-status", "0x01"}, 0x06, Bytes{0x01}},
        {"DFU start refused", {"--dfu-status", "0x96"}, 0x07, Bytes{0x96}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        link_.reset();
        port_.reset();
        start(c.args);
        Result<Frame> r = link(50ms).sendSync(Frame{0x20, c.code, {}, 0}, 4);
        if (!c.data) {
            EXPECT_EQ(r.err.text(), "TIMEOUT");
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.err.text();
        EXPECT_EQ(r.value.Group, 0x20);
        EXPECT_EQ(r.value.Code, c.code);
        EXPECT_EQ(r.value.Data, *c.data);
    }
}

TEST_F(EmulatorTest, TraceRecordsRequestsAndUnknownOnes) {
    start({});
    ASSERT_TRUE(link(50ms).sendSync(Frame::request(sig::SocPing), 20).ok());
    Result<Frame> varizid = link(50ms).sendSync(Frame{0x29, 0x00, {0x01}, 0}, 1);
    EXPECT_EQ(varizid.err.text(), "TIMEOUT") << "unknown requests get no answer";
    ASSERT_TRUE(emu_->waitForTrace("unknown 0x0900", 2s));
    EXPECT_EQ(emu_->countTrace("request 0x0000 {32 0 [] 54}"), 1u);
    EXPECT_EQ(emu_->countTrace("ping"), 1u);
    EXPECT_EQ(emu_->countTrace("request 0x0900 {41 0 [1] 43}"), 1u);
}

TEST_F(EmulatorTest, NoisyAndSplitAnswersStillArrive) {
    start({"--noise", "--split"});
    for (int i = 0; i < 5; ++i) {
        Result<Frame> ping = link().sendSync(Frame::request(sig::SocPing), 5);
        ASSERT_TRUE(ping.ok()) << ping.err.text();
        EXPECT_EQ(ping.value.Data, Bytes{0x00});
        Result<Frame> version = link().sendSync(Frame::request(sig::SocVersion), 5);
        ASSERT_TRUE(version.ok()) << version.err.text();
        EXPECT_EQ(version.value.Data.size(), 8u);
    }
    EXPECT_GE(log_.count("Partial frame received"), 10u) << "the answers did not come in pieces";
    EXPECT_EQ(log_.count("Could not parse frame"), 0u);
}

TEST_F(EmulatorTest, DelayedAnswerComesAfterTheTimeout) {
    start({"--delay-ms", "400"});
    Result<Frame> early = link(100ms).sendSync(Frame::request(sig::SocPing), 2);
    EXPECT_EQ(early.err.text(), "TIMEOUT");
    ASSERT_TRUE(log_.waitFor("Received frame", 2s)) << "the late answer was not seen";
    Result<Frame> patient = link().sendSync(Frame::request(sig::SocPing), 10);
    EXPECT_TRUE(patient.ok()) << patient.err.text();
}

// A whole update the way the host does it: DFU start through the link, the
// port lent, blocks and EOT on the line, the result event acknowledged; the
// chip then runs the new firmware.
TEST_F(EmulatorTest, UpdateThroughTheLentPort) {
    start({"--status", "0x98", "--update-version", "2.0.1", "--c-interval-ms", "100", "--exit-after-update"});
    Link& l = link();
    auto [dfu, err] = l.sendSyncAndLend(Frame::request(sig::SocDfuStart), 10);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(dfu.response.Data, Bytes{0x00});
    ASSERT_TRUE(dfu.lease);

    DirectLine line(dfu.lease);
    ASSERT_TRUE(line.waitForC(3s));
    ASSERT_TRUE(line.write(block(0, Damage::Crc)));
    EXPECT_EQ(line.answer(2s), kNak);
    ASSERT_TRUE(line.write(block(0)));
    EXPECT_EQ(line.answer(2s), kAck);
    ASSERT_TRUE(line.write(block(0)));  // repeated: ACKed, kept once
    EXPECT_EQ(line.answer(2s), kAck);
    ASSERT_TRUE(line.write(block(1)));
    EXPECT_EQ(line.answer(2s), kAck);
    ASSERT_TRUE(line.write({kEot}));
    EXPECT_EQ(line.answer(2s), kAck);
    EXPECT_EQ(line.take(6, 2s), (Bytes{0xAA, 0x01, 0x80, 0x08, 0x00, 0xCD})) << "DFU result event";
    ASSERT_TRUE(line.write(Frame::of(kind::Answer, sig::SocDfuResult, {0x00}).toBytes()));
    ASSERT_TRUE(emu_->waitForTrace("ack-received", 2s));
    // The emulator leaves now (--exit-after-update) and its line goes with it:
    // a running reader would see a vanished device, so the reader stops while
    // the port is still lent.
    l.stopReader();
    dfu.lease.end();
    link_.reset();

    Bytes expected = payloadOf(0);
    Bytes second = payloadOf(1);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(emu_->image(), expected);
    for (const char* event : {"dfu-start", "dfu-mode", "block 0 nak crc", "block 0 ack", "block 0 duplicate",
                              "block 1 ack", "eot", "eot-answer 0x06", "dfu-result 0x00", "updated 2.0.1"})
        EXPECT_EQ(emu_->countTrace(event), 1u) << event;
    EXPECT_GE(emu_->countTrace("c-sent"), 1u);
    // With --exit-after-update the emulator leaves once the update is acknowledged.
    EXPECT_EQ(emu_->waitExit(3s), std::optional<int>(0));
}

TEST_F(EmulatorTest, NewFirmwareAnswersAfterTheUpdate) {
    start({"--status", "0x98", "--update-version", "2.0.1", "--c-interval-ms", "100"});
    DirectLine line(*port_);
    ASSERT_TRUE(enterDfu(line));
    ASSERT_TRUE(line.waitForC(3s));
    ASSERT_TRUE(line.write(block(0)));
    ASSERT_EQ(line.answer(2s), kAck);
    ASSERT_TRUE(line.write({kEot}));
    ASSERT_EQ(line.answer(2s), kAck);
    ASSERT_EQ(line.take(6, 2s).size(), 6u);
    ASSERT_TRUE(line.write(Frame::of(kind::Answer, sig::SocDfuResult, {0x00}).toBytes()));
    ASSERT_TRUE(emu_->waitForTrace("updated 2.0.1", 2s));

    Result<Frame> ping = link().sendSync(Frame::request(sig::SocPing), 5);
    ASSERT_TRUE(ping.ok()) << ping.err.text();
    EXPECT_EQ(ping.value.Data, Bytes{0x00});
    Result<Frame> version = link().sendSync(Frame::request(sig::SocVersion), 5);
    ASSERT_TRUE(version.ok()) << version.err.text();
    EXPECT_EQ(version.value.Data, (Bytes{0x00, 0x01, 0x02, 2, 0, 1, 6, 7}));
}

// The receiver's answers, block by block, with and without injected faults.
TEST_F(EmulatorTest, XmodemReceiverAnswers) {
    using Script = std::function<void(DirectLine&)>;
    auto expectAnswer = [](DirectLine& line, std::uint8_t want) {
        auto got = line.answer(2s);
        ASSERT_TRUE(got.has_value()) << "no answer";
        EXPECT_EQ(*got, want);
    };
    auto expectSilence = [](DirectLine& line) { EXPECT_EQ(line.answer(300ms), std::nullopt); };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        Script script;
        std::vector<std::string> traced;  // events the trace must hold
    };
    const std::vector<Case> cases = {
        {"bad complement and wrong number are refused",
         {},
         [&](DirectLine& l) {
             l.write(block(0, Damage::Complement));
             expectAnswer(l, kNak);
             l.write(block(0, Damage::None, 3));
             expectAnswer(l, kNak);
             l.write(block(0));
             expectAnswer(l, kAck);
         },
         {"block 0 nak complement", "block 0 nak sequence 0x03", "block 0 ack"}},
        {"cancel",
         {"--cancel-at", "1"},
         [&](DirectLine& l) {
             l.write(block(0));
             expectAnswer(l, kAck);
             l.write(block(1));
             expectAnswer(l, kCan);
         },
         {"block 1 can", "cancelled"}},
        {"refused once",
         {"--refuse-blocks", "0,2"},
         [&](DirectLine& l) {
             for (std::size_t i = 0; i < 3; ++i) {
                 l.write(block(i));
                 expectAnswer(l, i == 1 ? kAck : kNak);
                 if (i != 1) {
                     l.write(block(i));
                     expectAnswer(l, kAck);
                 }
             }
         },
         {"block 0 nak refused", "block 2 nak refused", "block 2 ack"}},
        {"refused always",
         {"--refuse-always", "1"},
         [&](DirectLine& l) {
             l.write(block(0));
             expectAnswer(l, kAck);
             for (int k = 0; k < 3; ++k) {
                 l.write(block(1));
                 expectAnswer(l, kNak);
             }
         },
         {"block 1 nak refused"}},
        {"silent after one block",
         {"--silent-after-blocks", "1"},
         [&](DirectLine& l) {
             l.write(block(0));
             expectAnswer(l, kAck);
             l.write(block(1));
             expectSilence(l);
             l.write({kEot});
             expectSilence(l);
         },
         {"block 1 silent", "eot silent"}},
        {"EOT refused: no result event",
         {"--eot-answer", "0x15"},
         [&](DirectLine& l) {
             l.write(block(0));
             expectAnswer(l, kAck);
             l.write({kEot});
             expectAnswer(l, kNak);
             expectSilence(l);
         },
         {"eot-answer 0x15"}},
        {"silent EOT",
         {"--silent-eot"},
         [&](DirectLine& l) {
             l.write({kEot});
             expectSilence(l);
         },
         {"eot silent"}},
        {"failed update reported",
         {"--dfu-result", "0x96"},
         [&](DirectLine& l) {
             l.write(block(0));
             expectAnswer(l, kAck);
             l.write({kEot});
             expectAnswer(l, kAck);
             EXPECT_EQ(l.take(6, 2s), (Bytes{0xAA, 0x01, 0x80, 0x08, 0x96, 0x37}));
         },
         {"dfu-result 0x96"}},
        {"no result event",
         {"--no-dfu-result"},
         [&](DirectLine& l) {
             l.write({kEot});
             expectAnswer(l, kAck);
             expectSilence(l);
         },
         {"dfu-result suppressed"}},
        {"a block that stops arriving is refused",
         {"--block-timeout-ms", "100"},
         [&](DirectLine& l) {
             Bytes half = block(0);
             half.resize(60);
             l.write(half);
             expectAnswer(l, kNak);
             l.write(block(0));
             expectAnswer(l, kAck);
         },
         {"block 0 nak timeout", "block 0 ack"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        port_.reset();
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--c-interval-ms", "100"});
        start(args);
        DirectLine line(*port_);
        ASSERT_TRUE(enterDfu(line));
        ASSERT_TRUE(line.waitForC(3s));
        c.script(line);
        for (const auto& event : c.traced) EXPECT_TRUE(emu_->waitForTrace(event, 1s)) << event;
    }
}

TEST_F(EmulatorTest, NoCMeansNoC) {
    start({"--no-c", "--c-interval-ms", "50"});
    DirectLine line(*port_);
    ASSERT_TRUE(enterDfu(line));
    EXPECT_TRUE(line.take(1, 400ms).empty());
    EXPECT_EQ(emu_->countTrace("c-sent"), 0u);
}

// The emulator runs on its own clock, in its own process: rather than sleep
// and find no 'C', the test waits for an event of that clock that comes six
// 'C' intervals after the first block (the time-out of a block that stops
// half-way), in the same tick that would send a 'C' if one were due.
TEST_F(EmulatorTest, CRepeatsUntilTheFirstBlock) {
    start({"--c-interval-ms", "50", "--block-timeout-ms", "300"});
    DirectLine line(*port_);
    ASSERT_TRUE(enterDfu(line));
    Bytes cs = line.take(3, 2s);
    EXPECT_EQ(cs, (Bytes{kC, kC, kC}));
    line.write(block(0));
    ASSERT_EQ(line.answer(2s), kAck);
    Bytes half = block(1);
    half.resize(half.size() / 2);
    line.write(half);
    ASSERT_TRUE(emu_->waitForTrace("block 1 nak timeout", 5s));
    const auto trace = emu_->trace();
    const auto ack = std::find(trace.begin(), trace.end(), "block 0 ack");
    ASSERT_NE(ack, trace.end());
    EXPECT_EQ(std::count(ack, trace.end(), "c-sent"), 0) << "'C' goes on after the first block";
}

// A receiver paced like lrzsz's rx: its first 'C' leaves in the same write
// as the answer to the DFU start, and the next one only 10 s later.
TEST_F(EmulatorTest, CGluedToTheDfuAnswer) {
    start({"--c-with-dfu-answer", "--c-interval-ms", "10000"});
    DirectLine line(*port_);
    ASSERT_TRUE(line.write(Frame::request(sig::SocDfuStart).toBytes()));
    EXPECT_EQ(line.take(7, 2s), (Bytes{0xAA, 0x01, 0x20, 0x07, 0x00, 0x2E, kC}));
    EXPECT_TRUE(line.take(1, 300ms).empty());
    EXPECT_EQ(emu_->countTrace("c-sent"), 1u);
}

// Like a real bootloader the receiver checks the image before it reports
// success: an empty transfer, or one that is not the expected image, gets a
// failed DFU result (0x43) and the chip keeps no new firmware.
TEST_F(EmulatorTest, StrictReceiverRefusesEmptyOrWrongImages) {
    Bytes expected = payloadOf(0);
    const Bytes second = payloadOf(1);
    expected.insert(expected.end(), second.begin(), second.end());
    mp::test::TempFile want(std::string(expected.begin(), expected.end()), "image.gbl");
    struct Case {
        const char* name;
        std::size_t blocks;   // sent before the EOT
        std::string refusal;  // empty: accepted
    };
    for (const Case& c : {Case{"empty", 0, "empty"}, Case{"truncated", 1, "truncated"}, Case{"whole", 2, ""}}) {
        SCOPED_TRACE(c.name);
        port_.reset();
        start({"--status", "0x98", "--c-interval-ms", "100", "--expect-image", want.path()});
        DirectLine line(*port_);
        ASSERT_TRUE(enterDfu(line));
        ASSERT_TRUE(line.waitForC(3s));
        for (std::size_t i = 0; i < c.blocks; ++i) {
            line.dropCs();
            ASSERT_TRUE(line.write(block(i)));
            ASSERT_EQ(line.answer(2s), kAck);
        }
        line.dropCs();
        ASSERT_TRUE(line.write({kEot}));
        ASSERT_EQ(line.answer(2s), kAck);
        line.dropCs();
        const Bytes event = line.take(6, 2s);
        ASSERT_TRUE(line.write(Frame::of(kind::Answer, sig::SocDfuResult, {0x00}).toBytes()));
        ASSERT_TRUE(emu_->waitForTrace("ack-received", 2s));
        if (c.refusal.empty()) {
            EXPECT_EQ(event, (Bytes{0xAA, 0x01, 0x80, 0x08, 0x00, 0xCD}));
            EXPECT_TRUE(emu_->waitForTrace("updated", 2s));
        } else {
            EXPECT_EQ(event, (Bytes{0xAA, 0x01, 0x80, 0x08, 0x43, 0x8A}));
            EXPECT_EQ(emu_->countTrace("image-refused " + c.refusal), 1u);
            EXPECT_EQ(emu_->countTrace("updated"), 0u);
        }
    }
}

TEST(EmulatorProcess, StopsOnSigtermAndRejectsBadOptions) {
    Emulator emu;
    ASSERT_TRUE(emu.ok()) << emu.error();
    EXPECT_EQ(emu.stop(), 0);
    EXPECT_TRUE(emu.waitForTrace("exit signal", 1s));

    for (const std::vector<std::string>& args : {
             std::vector<std::string>{"--status", "0x100"},
             // The emulator never sees the file an external receiver writes:
             // it could not refuse a wrong image, so the pair is refused.
             std::vector<std::string>{"--expect-image", "/dev/null", "--receiver", "rx -X -c -q x"},
         }) {
        Emulator bad(args);
        EXPECT_FALSE(bad.ok()) << args.front();
        EXPECT_EQ(bad.stop(), 2) << args.front();
    }
}

// A test process that dies on a fatal line takes its emulator with it, and the
// emulator's temporary directory goes too: the emulator removes it when it
// finds itself orphaned, and in any case it lies under the test run's root,
// which the test program removes when it ends. (The emulator's own check is
// not enough on its own: while a dying process still has threads, the kernel
// first hands its children to one of them, and under qemu-user qemu's own
// thread outlives the program's; the emulator then still sees its parent.)
TEST(EmulatorProcess, EndsWithADeadTestProcess) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The death-test child runs this function again: it finds the parent's
    // note path in its environment.
    if (!std::getenv("MP_EMU_ORPHAN_NOTE"))
        ::setenv("MP_EMU_ORPHAN_NOTE", (test::tempRoot() + "/orphan-note").c_str(), 1);
    const std::string note = std::getenv("MP_EMU_ORPHAN_NOTE");
    EXPECT_EXIT(
        {
            Emulator emu;
            if (!emu.ok()) std::_Exit(3);
            std::FILE* f = std::fopen(std::getenv("MP_EMU_ORPHAN_NOTE"), "w");
            if (!f) std::_Exit(4);
            std::fprintf(f, "%d %s\n", static_cast<int>(emu.pid()), emu.dir().c_str());
            std::fclose(f);
            std::_Exit(1);  // no destructors, as after a fatal line
        },
        testing::ExitedWithCode(1), "");
    int pid = 0;
    char dir[256] = {0};
    std::FILE* f = std::fopen(note.c_str(), "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fscanf(f, "%d %255s", &pid, dir), 2);
    std::fclose(f);
    std::remove(note.c_str());
    EXPECT_EQ(std::filesystem::path(dir).parent_path(), std::filesystem::path(test::tempRoot()));
    // Ended: no such process any more, or a zombie that only waits for
    // whoever adopted it to collect its status.
    auto ended = [pid] {
        if (::kill(pid, 0) != 0) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        auto close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
    };
    bool gone = false;
    for (int i = 0; i < 1000 && !gone; ++i) {  // 10 s: qemu-user starts and ends slowly on a busy machine
        gone = ended();
        if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << "emulator " << pid << " still runs";
}

}  // namespace
}  // namespace mp::ncp
