// The XMODEM-CRC sender: blocks and CRC, the text forms, and the transfer
// against a scripted receiver that answers each read from a list and records
// every write.
#include "ncp/firmware/xmodem.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "ncp/firmware/firmware_update.h"

namespace mp::ncp {
namespace {

using std::chrono::milliseconds;
using testing::ElementsAre;
using testing::HasSubstr;

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// A receiver that answers from a script.

struct ReadStep {
    ReadStatus status = ReadStatus::Data;
    Bytes bytes;
    std::string err;
};

ReadStep data(Bytes b) { return {ReadStatus::Data, std::move(b), {}}; }
ReadStep woken() { return {ReadStatus::Woken, {}, {}}; }
ReadStep timedOut() { return {ReadStatus::TimedOut, {}, {}}; }
ReadStep eof() { return {ReadStatus::Eof, {}, {}}; }
ReadStep closed() { return {ReadStatus::Closed, {}, kPortClosedText}; }
ReadStep failed(std::string text) { return {ReadStatus::Failed, {}, std::move(text)}; }
const ReadStep kC = data({0x43});
const ReadStep kAck = data({0x06});
const ReadStep kNak = data({0x15});
const ReadStep kCan = data({0x18});

// The time of a transfer run by one thread against a scripted receiver: a
// wait (the pause before a block) jumps to its deadline at once, and the
// receiver moves time by what it takes to answer. Every duration of the
// transfer is then exact, and costs no real time.
class VirtualClock final : public Clock {
public:
    time_point now() const override { return now_; }
    bool waitUntil(std::unique_lock<std::mutex>&, std::condition_variable&, time_point deadline) override {
        now_ = std::max(now_, deadline);
        return true;
    }
    using Clock::waitUntil;
    int pollTimeout(time_point) const override { return 0; }  // nothing here polls: a wait would end at once
    void advance(duration d) { now_ += d; }

private:
    time_point now_ = time_point{} + std::chrono::hours(1);
};

class ScriptedPort final : public Port {
public:
    explicit ScriptedPort(std::vector<ReadStep> script) : script_(script.begin(), script.end()) {}

    // When the script is used up the receiver is silent: a bounded read runs
    // out at once (the bound itself is recorded), an unbounded one would hang.
    ReadOutcome read(std::uint8_t* buf, std::size_t cap, std::optional<milliseconds> bound) override {
        bounds.push_back(bound);
        if (answerDelay > milliseconds::zero()) {  // a receiver that takes its time with every answer
            if (!clock) {
                ADD_FAILURE() << "a receiver that takes time needs the transfer's clock";
                return {0, ReadStatus::Closed, error(kPortClosedText)};
            }
            clock->advance(bound ? std::min(answerDelay, *bound) : answerDelay);
            if (bound && *bound < answerDelay) return {0, ReadStatus::TimedOut, {}};
        }
        if (script_.empty()) {
            if (!bound) {
                ADD_FAILURE() << "unbounded read from a silent receiver";
                return {0, ReadStatus::Closed, error(kPortClosedText)};
            }
            return {0, ReadStatus::TimedOut, {}};
        }
        ReadStep step = std::move(script_.front());
        script_.pop_front();
        if (step.status != ReadStatus::Data) return {0, step.status, step.err.empty() ? Err{} : error(step.err)};
        std::size_t n = std::min(cap, step.bytes.size());
        std::copy_n(step.bytes.begin(), n, buf);
        if (n < step.bytes.size()) script_.push_front(data(Bytes(step.bytes.begin() + n, step.bytes.end())));
        return {n, ReadStatus::Data, {}};
    }

    Result<std::size_t> write(const std::uint8_t* bytes, std::size_t len) override {
        writes.emplace_back(bytes, bytes + len);
        if (clock) writeTimes.push_back(clock->now());
        if (writes.size() == failWrite) return {0, error("write /dev/ttyUSB0: input/output error")};
        if (writes.size() == shortWrite) return {len - 1, {}};
        return {len, {}};
    }
    Err close() override { return {}; }
    void wake() override {}

    std::size_t scriptLeft() const { return script_.size(); }
    std::vector<std::uint8_t> writtenSeqs() const {
        std::vector<std::uint8_t> seqs;
        for (const auto& w : writes)
            if (w.size() == kXmodemBlockSize) seqs.push_back(w[1]);
        return seqs;
    }
    bool sentEot() const { return !writes.empty() && writes.back() == Bytes{kXmodemEot}; }

    std::vector<Bytes> writes;
    std::vector<std::optional<milliseconds>> bounds;
    std::size_t failWrite = 0;    // 1-based number of the write that fails; 0 for none
    std::size_t shortWrite = 0;   // 1-based number of the write that falls one byte short
    milliseconds answerDelay{0};  // before each read returns (at most the read's bound), on clock
    VirtualClock* clock = nullptr;
    std::vector<Clock::time_point> writeTimes;  // when each write came, when clock is set

private:
    std::deque<ReadStep> script_;
};

Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}

// Bitwise CRC-16/XMODEM, straight from the definition.
std::uint16_t referenceCrc(const Bytes& bytes) {
    std::uint16_t crc = 0;
    for (std::uint8_t b : bytes) {
        crc ^= static_cast<std::uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i) crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// ---------------------------------------------------------------------------
// Blocks and CRC

TEST(XmodemFrames, PadsWithZerosToWholeBlocks) {
    struct Case {
        std::size_t imageSize;
        std::size_t blocks;
    };
    for (const Case& c :
         {Case{0, 0}, Case{1, 1}, Case{127, 1}, Case{128, 1}, Case{129, 2}, Case{256, 2}, Case{257, 3}}) {
        SCOPED_TRACE(c.imageSize);
        const Bytes image = pattern(c.imageSize);
        XmodemBlocks blocks = calculateFrames(image);
        ASSERT_EQ(blocks.frames.size(), c.blocks);
        ASSERT_EQ(blocks.padded.size(), c.blocks * 128);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), blocks.padded.begin()));
        EXPECT_TRUE(std::all_of(blocks.padded.begin() + static_cast<long>(image.size()), blocks.padded.end(),
                                [](std::uint8_t b) { return b == 0x00; }));
    }
}

TEST(XmodemFrames, BlockLayoutOnTheWire) {
    XmodemBlocks blocks = calculateFrames(pattern(129));
    ASSERT_EQ(blocks.frames.size(), 2u);
    for (std::size_t i = 0; i < blocks.frames.size(); ++i) {
        SCOPED_TRACE(i);
        const Dataframe& df = blocks.frames[i];
        EXPECT_EQ(df.soh, 0x01);
        EXPECT_EQ(df.seq, i + 1);
        EXPECT_EQ(df.cSeq, 255 - (i + 1));
        // The payload is a view of the padded image, not a copy.
        EXPECT_EQ(df.payload.data(), blocks.padded.data() + 128 * i);
        ASSERT_EQ(df.payload.size(), 128u);
        const Bytes payload(df.payload.begin(), df.payload.end());
        EXPECT_EQ(df.crc, referenceCrc(payload));
        EXPECT_EQ(df.frame[0], 0x01);
        EXPECT_EQ(df.frame[1], df.seq);
        EXPECT_EQ(df.frame[2], df.cSeq);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), df.frame.begin() + 3));
        EXPECT_EQ(df.frame[131], df.crc >> 8);
        EXPECT_EQ(df.frame[132], df.crc & 0xFF);
    }
    // The second block holds one image byte, then 127 bytes of padding, and
    // the padding enters its CRC.
    Bytes last(128, 0x00);
    last[0] = pattern(129)[128];
    EXPECT_EQ(blocks.frames[1].crc, referenceCrc(last));
    EXPECT_NE(blocks.frames[1].crc, referenceCrc({last[0]}));
}

TEST(XmodemFrames, OneFullBlockIsNotPadded) {
    XmodemBlocks blocks = calculateFrames(pattern(128));
    ASSERT_EQ(blocks.frames.size(), 1u);
    EXPECT_EQ(blocks.frames[0].seq, 1);
    EXPECT_EQ(blocks.frames[0].cSeq, 0xFE);
    EXPECT_EQ(blocks.padded, pattern(128));
}

TEST(XmodemFrames, BlockNumberWrapsAfter255) {
    XmodemBlocks blocks = calculateFrames(Bytes(257 * 128, 0x5A));
    ASSERT_EQ(blocks.frames.size(), 257u);
    struct Case {
        std::size_t index;
        std::uint8_t seq, cSeq;
    };
    for (const Case& c : {Case{0, 1, 0xFE}, Case{254, 255, 0x00}, Case{255, 0, 0xFF}, Case{256, 1, 0xFE}}) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(blocks.frames[c.index].seq, c.seq);
        EXPECT_EQ(blocks.frames[c.index].cSeq, c.cSeq);
        EXPECT_EQ(blocks.frames[c.index].frame[1], c.seq);
        EXPECT_EQ(blocks.frames[c.index].frame[2], c.cSeq);
    }
}

TEST(XmodemFrames, MovedBlocksKeepTheirPayloads) {
    XmodemBlocks first = calculateFrames(pattern(300));
    XmodemBlocks moved = std::move(first);
    XmodemBlocks assigned;
    assigned = std::move(moved);
    for (std::size_t i = 0; i < assigned.frames.size(); ++i)
        EXPECT_EQ(assigned.frames[i].payload.data(), assigned.padded.data() + 128 * i);
}

TEST(XmodemCrc, KnownVectors) {
    const std::string check = "123456789";
    EXPECT_EQ(crc16xmodem(Bytes(check.begin(), check.end())), 0x31C3);
    EXPECT_EQ(crc16xmodem(Bytes{'A'}), 0x58E5);
    EXPECT_EQ(crc16xmodem(Bytes{}), 0x0000);
    EXPECT_EQ(crc16xmodem(Bytes(128, 0x00)), 0x0000);
    EXPECT_EQ(crc16xmodem(Bytes(128, 0xFF)), referenceCrc(Bytes(128, 0xFF)));
    const Bytes mixed = pattern(1000);
    EXPECT_EQ(crc16xmodem(mixed), referenceCrc(mixed));
}

TEST(XmodemFrames, ZeroBlockEndsInZeroCrc) {
    XmodemBlocks blocks = calculateFrames(Bytes(128, 0x00));
    ASSERT_EQ(blocks.frames.size(), 1u);
    EXPECT_EQ(blocks.frames[0].crc, 0x0000);
    EXPECT_EQ(blocks.frames[0].frame[131], 0x00);
    EXPECT_EQ(blocks.frames[0].frame[132], 0x00);
}

// ---------------------------------------------------------------------------
// Text forms

TEST(XmodemText, Hex2Str) {
    EXPECT_EQ(hex2Str(Bytes{}), "");
    EXPECT_EQ(hex2Str(Bytes{0x00}), "00 ");
    EXPECT_EQ(hex2Str(Bytes{0x01, 0xab, 0xff, 0x4c}), "01 AB FF 4C ");
}

TEST(XmodemText, DataframeString) {
    XmodemBlocks blocks = calculateFrames(Bytes(128, 0x00));
    std::string zeros;
    for (int i = 0; i < 128; ++i) zeros += "00 ";
    EXPECT_EQ(blocks.frames[0].String(),
              "soh:  1, seq:    1, crc:    0\npayload: [" + zeros + "]\n\nframe: [01 01 FE " + zeros + "00 00 ]\n");

    Dataframe df;
    const Bytes payload{0xde, 0xad};
    df.seq = 0xab;
    df.cSeq = 0x54;
    df.payload = payload;
    df.crc = 0x31c3;
    df.frame[0] = 0x01;
    df.frame[1] = 0xab;
    df.frame[2] = 0x54;
    df.frame[132] = 0xc3;
    const std::string text = df.String();
    EXPECT_EQ(text.substr(0, text.find('\n')), "soh:  1, seq:   ab, crc: 31c3");
    EXPECT_THAT(text, HasSubstr("\npayload: [DE AD ]\n\nframe: [01 AB 54 00 "));
    EXPECT_TRUE(text.ends_with(" 00 C3 ]\n"));
}

// ---------------------------------------------------------------------------
// The transfer

class XmodemSend : public testing::Test {
protected:
    void SetUp() override {
        log::setLevel(log::Level::Debug);
        log::setSink([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
        options.blockPause = milliseconds(0);
        options.clock = &clock;
        options.console = [this](std::string_view text) { console += text; };
    }
    void TearDown() override {
        log::setSink(nullptr);
        log::setLevel(log::Level::Info);
    }

    // Messages of the captured lines, in order, each checked to carry service=ncp.
    std::vector<std::string> messages() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& line : lines_) {
            EXPECT_THAT(line, HasSubstr("=ncp"));
            const auto start = line.find("] ") + 2;
            auto end = line.find("  ", start);
            std::string msg = line.substr(start, end - start);
            while (!msg.empty() && msg.back() == ' ') msg.pop_back();
            out.push_back(msg);
        }
        return out;
    }

    VirtualClock clock;
    XmodemOptions options;
    std::string console;

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST_F(XmodemSend, WholeTransfer) {
    XmodemBlocks blocks = calculateFrames(pattern(300));
    ScriptedPort port({kC, kAck, kAck, kAck, kAck});
    Err err = sendBin(port, blocks.frames, options);
    EXPECT_FALSE(err) << err.text();
    ASSERT_EQ(port.writes.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(port.writes[i], Bytes(blocks.frames[i].frame.begin(), blocks.frames[i].frame.end()));
    EXPECT_TRUE(port.sentEot());
    EXPECT_EQ(console, "\r0 - 2 Sending frame..\r1 - 2 Sending frame..\r2 - 2 Sending frame..");
    EXPECT_THAT(messages(),
                ElementsAre("Reading: c", "Uploading bin...", "Sending EOT", "received Ack.. bin correctly uploaded!"));
    EXPECT_EQ(port.scriptLeft(), 0u);
}

TEST_F(XmodemSend, WaitingForTheReceiver) {
    struct Case {
        const char* name;
        std::vector<ReadStep> phase1;
        bool starts;
    };
    const std::vector<Case> cases = {
        {"C first", {kC}, true},
        {"garbage then C", {data({0x11, 0x22, 0x33}), data({0x43, 0x11})}, true},
        {"C not first in its read", {data({0x11, 0x43}), kC}, true},
        {"C at the tenth read", {kNak, kNak, kNak, kNak, kNak, kNak, kNak, kNak, kNak, kC}, true},
        {"ten reads without C", {kNak, kNak, kNak, kNak, kNak, data({0, 0x43}), kNak, kNak, kNak, kNak, kC}, false},
        // A read that times out is one of the ten: a receiver that repeats
        // its 'C' only every 10 s is still found after three silent reads.
        {"C after silent reads", {timedOut(), timedOut(), timedOut(), kC}, true},
        {"silent and noisy reads without C",
         {timedOut(), kNak, timedOut(), timedOut(), kNak, timedOut(), timedOut(), timedOut(), timedOut(), timedOut(),
          kC},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        console.clear();
        XmodemBlocks blocks = calculateFrames(pattern(10));
        std::vector<ReadStep> script = c.phase1;
        script.push_back(kAck);  // the block
        script.push_back(kAck);  // the EOT
        ScriptedPort port(script);
        std::vector<std::string> lines;
        log::setSink([&lines](std::string_view line) { lines.emplace_back(line); });

        Err err = sendBin(port, blocks.frames, options);
        EXPECT_FALSE(err) << err.text();
        if (c.starts) {
            EXPECT_EQ(port.writes.size(), 2u);
            EXPECT_TRUE(port.sentEot());
            ASSERT_FALSE(lines.empty());
            EXPECT_THAT(lines.front(), HasSubstr("Reading: c"));
        } else {
            EXPECT_TRUE(port.writes.empty());
            EXPECT_EQ(port.bounds.size(), 10u);  // the 'C' at the eleventh read is never read
            EXPECT_EQ(console, "");
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_THAT(lines.front(), HasSubstr("Cant find: 0x43-'C'"));
            EXPECT_THAT(lines.front(), HasSubstr("DEBU"));
        }
    }
}

TEST_F(XmodemSend, TenthRefusalOverTheTransferEndsIt) {
    // Six blocks: each of the first five is refused once and then accepted,
    // the last is refused five times: the tenth refusal ends the transfer.
    XmodemBlocks blocks = calculateFrames(pattern(6 * 128));
    std::vector<ReadStep> script = {kC};
    for (int i = 0; i < 5; ++i) {
        script.push_back(kNak);
        script.push_back(kAck);
    }
    for (int i = 0; i < 5; ++i) script.push_back(data({0x77}));  // any byte but ACK is a refusal
    script.push_back(kAck);                                      // never read
    ScriptedPort port(script);

    Err err = sendBin(port, blocks.frames, options);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "failure to send the binary");
    EXPECT_FALSE(port.sentEot());
    EXPECT_THAT(port.writtenSeqs(), ElementsAre(1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 6, 6, 6));
    EXPECT_EQ(port.scriptLeft(), 1u);
    EXPECT_TRUE(
        console.starts_with("\r0 - 5 Sending frame..packet sent failed:  1\n"
                            "\r0 - 5 Sending frame..\r1 - 5 Sending frame..packet sent failed:  2\n"
                            "\r1 - 5 Sending frame..\r2 - 5 Sending frame.."))
        << console;
    EXPECT_TRUE(console.ends_with("\r5 - 5 Sending frame..packet sent failed:  10\n")) << console;
    const auto msgs = messages();
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "Sending EOT"), 0);
}

TEST_F(XmodemSend, NineRefusalsStillFinish) {
    XmodemBlocks blocks = calculateFrames(pattern(2 * 128));
    std::vector<ReadStep> script = {kC};
    for (int i = 0; i < 9; ++i) script.push_back(kNak);
    script.insert(script.end(), {kAck, kAck, kAck});
    ScriptedPort port(script);

    Err err = sendBin(port, blocks.frames, options);
    EXPECT_FALSE(err) << err.text();
    EXPECT_TRUE(port.sentEot());
    EXPECT_EQ(port.writtenSeqs().size(), 11u);
    EXPECT_TRUE(console.ends_with("packet sent failed:  9\n\r0 - 1 Sending frame..\r1 - 1 Sending frame..")) << console;
}

TEST_F(XmodemSend, CancelOnTheFirstBlock) {
    XmodemBlocks blocks = calculateFrames(pattern(2 * 128));
    ScriptedPort port({kC, kCan, kAck});
    Err err = sendBin(port, blocks.frames, options);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(console, "\r0 - 1 Sending frame..packet sent failed:  1\nPROCCESS CANCEL BY NPC\n");
    EXPECT_EQ(port.writes.size(), 1u);
    EXPECT_FALSE(port.sentEot());
    EXPECT_THAT(messages(), ElementsAre("Reading: c", "Uploading bin..."));
}

TEST_F(XmodemSend, AnswerToEot) {
    struct Case {
        ReadStep answer;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {kNak, "\nNCP not finished the upload, ERROR{0x15}"},
        {data({0xAB}), "\nNCP not finished the upload, ERROR{0xab}"},
        {data({0x43, 0x06}), "\nNCP not finished the upload, ERROR{0x43}"},
        {kAck, std::nullopt},
        {data({0x06, 0x15}), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex2Str(c.answer.bytes));
        XmodemBlocks blocks = calculateFrames(pattern(5));
        ScriptedPort port({kC, kAck, c.answer});
        Err err = sendBin(port, blocks.frames, options);
        EXPECT_TRUE(port.sentEot());
        if (c.error) {
            ASSERT_TRUE(err);
            EXPECT_EQ(err.text(), *c.error);
        } else {
            EXPECT_FALSE(err) << err.text();
        }
    }
}

// The chip's result event may come right behind the EOT's ACK, in the same
// read: those bytes are handed out, not dropped.
TEST_F(XmodemSend, BytesBehindTheEotAnswerAreHandedOut) {
    XmodemBlocks blocks = calculateFrames(pattern(5));
    ScriptedPort port({kC, kAck, data({0x06, 0xAA, 0x01, 0x80, 0x08, 0x00, 0xCD})});
    Bytes afterEot;
    Err err = sendBin(port, blocks.frames, options, &afterEot);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(afterEot, (Bytes{0xAA, 0x01, 0x80, 0x08, 0x00, 0xCD}));
}

TEST_F(XmodemSend, AckWithFurtherBytesCountsAsAck) {
    XmodemBlocks blocks = calculateFrames(pattern(2 * 128));
    // The 'C' behind the first ACK is lost; a late ACK answers the next block.
    ScriptedPort port({kC, data({0x06, 0x43}), data({0x06, 0x06}), kAck});
    Err err = sendBin(port, blocks.frames, options);
    EXPECT_FALSE(err) << err.text();
    EXPECT_THAT(port.writtenSeqs(), ElementsAre(1, 2));
    EXPECT_TRUE(port.sentEot());
    EXPECT_EQ(console.find("failed"), std::string::npos);
}

TEST_F(XmodemSend, EmptyImageSendsEotAtOnce) {
    XmodemBlocks blocks = calculateFrames({});
    ScriptedPort port({kC, kAck});
    Err err = sendBin(port, blocks.frames, options);
    EXPECT_FALSE(err) << err.text();
    ASSERT_EQ(port.writes.size(), 1u);
    EXPECT_TRUE(port.sentEot());
    EXPECT_EQ(console, "");
    EXPECT_THAT(messages(),
                ElementsAre("Reading: c", "Uploading bin...", "Sending EOT", "received Ack.. bin correctly uploaded!"));
}

// Where the receiver stops: 0 while waiting for 'C', 1 for the answer to the
// first block, 2 for the answer to the EOT of a one-block image.
std::vector<ReadStep> upTo(int phase, ReadStep last) {
    std::vector<ReadStep> script;
    const ReadStep good[] = {kC, kAck, kAck};
    for (int i = 0; i < phase; ++i) script.push_back(good[i]);
    script.push_back(std::move(last));
    return script;
}

TEST_F(XmodemSend, SilentReceiverEndsTheUploadAtEachPhase) {
    struct Case {
        int phase;
        std::string error;  // empty: no error
        std::size_t writes;
        std::vector<milliseconds> bounds;
    };
    // Waiting for 'C', a silent receiver costs ten reads of 3 s: 30 s, two
    // repeats of a receiver that asks every 10 s. Nothing is sent then.
    const std::vector<Case> cases = {
        {0, "", 0, std::vector<milliseconds>(10, milliseconds(3000))},
        {1, "no answer to block 0 from the bootloader within 10 s", 1, {milliseconds(3000), milliseconds(10000)}},
        {2,
         "no answer to EOT from the bootloader within 10 s",
         2,
         {milliseconds(3000), milliseconds(10000), milliseconds(10000)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phase);
        XmodemBlocks blocks = calculateFrames(pattern(5));
        std::vector<ReadStep> script = upTo(c.phase, kAck);
        script.pop_back();  // the receiver says nothing more
        ScriptedPort port(script);
        XmodemOptions defaults;  // the built-in bounds
        defaults.blockPause = milliseconds(0);
        defaults.console = options.console;
        Err err = sendBin(port, blocks.frames, defaults);
        EXPECT_EQ(bool(err), !c.error.empty());
        EXPECT_EQ(err.text(), c.error);
        EXPECT_EQ(port.writes.size(), c.writes);
        ASSERT_EQ(port.bounds.size(), c.bounds.size());
        for (std::size_t i = 0; i < c.bounds.size(); ++i) EXPECT_EQ(port.bounds[i], c.bounds[i]) << i;
    }
}

TEST_F(XmodemSend, ShortenedBoundIsNamedInTheError) {
    options.blockAnswerBound = milliseconds(1500);
    XmodemBlocks blocks = calculateFrames(pattern(5));
    ScriptedPort port({kC});
    Err err = sendBin(port, blocks.frames, options);
    EXPECT_EQ(err.text(), "no answer to block 0 from the bootloader within 1500 ms");
}

// Until the receiver has answered a block, it may repeat its 'C' (it asked
// again while the first block was on its way). Such a 'C' is not the answer:
// taken as one, block 1 would go twice and the ACK of each block would be
// taken for the next one's.
TEST_F(XmodemSend, StrayCBeforeTheFirstAnswerIsNotAnAnswer) {
    struct Case {
        const char* name;
        std::vector<ReadStep> script;
        std::vector<std::uint8_t> seqs;  // blocks written, in order
        std::string console;
    };
    const std::string progress = "\r0 - 1 Sending frame..\r1 - 1 Sending frame..";
    const std::vector<Case> cases = {
        {"C read alone", {kC, kC, kAck, kAck, kAck}, {1, 2}, progress},
        {"Cs ahead of the ACK in one read", {kC, data({0x43, 0x43, 0x06}), kAck, kAck}, {1, 2}, progress},
        // A receiver that keeps asking for the whole bound did not get the
        // block: a refusal, and the block goes again.
        {"only Cs until the bound",
         {kC, kC, kC, timedOut(), kAck, kAck, kAck},
         {1, 1, 2},
         "\r0 - 1 Sending frame..packet sent failed:  1\n\r0 - 1 Sending frame..\r1 - 1 Sending frame.."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        console.clear();
        XmodemBlocks blocks = calculateFrames(pattern(2 * 128));
        ScriptedPort port(c.script);
        Err err = sendBin(port, blocks.frames, options);
        EXPECT_FALSE(err) << err.text();
        EXPECT_EQ(port.writtenSeqs(), c.seqs);
        EXPECT_TRUE(port.sentEot());
        EXPECT_EQ(console, c.console);
        EXPECT_EQ(port.scriptLeft(), 0u);
    }
}

TEST_F(XmodemSend, CAfterTheFirstAnswerIsARefusal) {
    // Once the receiver has answered, a 'C' is an answer like any other byte.
    XmodemBlocks blocks = calculateFrames(pattern(2 * 128));
    ScriptedPort port({kC, kAck, kC, kAck, kAck});
    Err err = sendBin(port, blocks.frames, options);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(port.writtenSeqs(), (std::vector<std::uint8_t>{1, 2, 2}));
}

TEST_F(XmodemSend, ReadFailuresAtEachPhase) {
    struct Case {
        const char* name;
        ReadStep step;
        std::string error;
    };
    const std::vector<Case> kinds = {
        {"no bytes", eof(), "Serial port closed"},
        {"closed", closed(), kPortClosedText},
        {"failed", failed("read /dev/ttyUSB0: input/output error"), "read /dev/ttyUSB0: input/output error"},
    };
    for (int phase = 0; phase < 3; ++phase) {
        for (const Case& c : kinds) {
            SCOPED_TRACE(std::string(c.name) + " at phase " + std::to_string(phase));
            XmodemBlocks blocks = calculateFrames(pattern(5));
            ScriptedPort port(upTo(phase, c.step));
            Err err = sendBin(port, blocks.frames, options);
            ASSERT_TRUE(err);
            EXPECT_EQ(err.text(), c.error);
            EXPECT_EQ(port.writes.size(), static_cast<std::size_t>(phase));  // nothing more is sent
        }
    }
}

TEST_F(XmodemSend, WokenReadIsReadAgainWithinTheSameBound) {
    XmodemBlocks blocks = calculateFrames(pattern(5));
    ScriptedPort port({woken(), kC, woken(), woken(), kAck, woken(), kAck});
    Err err = sendBin(port, blocks.frames, options);
    EXPECT_FALSE(err) << err.text();
    EXPECT_TRUE(port.sentEot());
    ASSERT_EQ(port.bounds.size(), 7u);
    for (const auto& b : port.bounds) ASSERT_TRUE(b.has_value());
    EXPECT_LE(*port.bounds[1], *port.bounds[0]);
    EXPECT_LE(*port.bounds[3], *port.bounds[2]);
    EXPECT_LE(*port.bounds[4], *port.bounds[3]);
    EXPECT_LE(*port.bounds[6], *port.bounds[5]);
    EXPECT_EQ(*port.bounds[0], options.startReadBound);
    EXPECT_EQ(*port.bounds[2], options.blockAnswerBound);
    EXPECT_EQ(*port.bounds[5], options.eotAnswerBound);
}

TEST_F(XmodemSend, WokenAfterTheBoundStillEndsTheUpload) {
    // A receiver that only ever wakes the read must not keep the upload alive:
    // each of the ten reads for 'C' ends at its own bound.
    class WakingPort final : public Port {
    public:
        explicit WakingPort(VirtualClock& clock) : clock_(clock) {}
        ReadOutcome read(std::uint8_t*, std::size_t, std::optional<milliseconds> bound) override {
            ++reads;
            if (!bound) return {0, ReadStatus::Closed, error(kPortClosedText)};
            clock_.advance(std::min(*bound, milliseconds(5)));
            if (*bound == milliseconds::zero()) return {0, ReadStatus::TimedOut, {}};
            return {0, ReadStatus::Woken, {}};
        }
        Result<std::size_t> write(const std::uint8_t*, std::size_t len) override {
            ++writes;
            return {len, {}};
        }
        Err close() override { return {}; }
        void wake() override {}
        int reads = 0;
        int writes = 0;

    private:
        VirtualClock& clock_;
    } port(clock);
    options.startReadBound = milliseconds(30);
    XmodemBlocks blocks = calculateFrames(pattern(5));
    const auto start = clock.now();
    Err err = sendBin(port, blocks.frames, options);
    EXPECT_FALSE(err) << err.text();  // ten bounded reads without 'C': nothing sent
    EXPECT_EQ(port.writes, 0);
    EXPECT_EQ(clock.now() - start, 10 * options.startReadBound);
}

TEST_F(XmodemSend, EotWriteErrorIsReturned) {
    XmodemBlocks blocks = calculateFrames(pattern(5));
    ScriptedPort port({kC, kAck, kAck});
    port.failWrite = 2;
    Err err = sendBin(port, blocks.frames, options);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "write /dev/ttyUSB0: input/output error");
    EXPECT_EQ(port.scriptLeft(), 1u);  // no answer is read
}

// Every block write, the one sent again included, and the EOT come after a
// pause of their own.
TEST_F(XmodemSend, PauseBeforeEveryBlock) {
    options.blockPause = milliseconds(20);
    XmodemBlocks blocks = calculateFrames(pattern(3 * 128));
    ScriptedPort port({kC, kNak, kAck, kAck, kAck, kAck});
    port.clock = &clock;
    const auto start = clock.now();
    Err err = sendBin(port, blocks.frames, options);
    EXPECT_FALSE(err) << err.text();
    ASSERT_EQ(port.writeTimes.size(), 5u);
    for (std::size_t i = 0; i < port.writeTimes.size(); ++i)
        EXPECT_EQ(port.writeTimes[i] - start, (i + 1) * options.blockPause) << "write " << i;
}

// ---------------------------------------------------------------------------
// The deadline of the whole upload

// Twice the line time at 115200 baud 8N1 with the 10 ms pause per block,
// plus 60 s, in whole seconds.
TEST(XmodemDeadline, TwiceTheLineTimePlusAMinute) {
    EXPECT_EQ(uploadDeadlineFor(0), milliseconds(60'000));
    EXPECT_EQ(uploadDeadlineFor(2048), milliseconds(149'000));                    // 256 KiB: 2 x 44.1 s + 60 s
    EXPECT_EQ(uploadDeadlineFor(16384), milliseconds(766'000));                   // 2 MiB: 2 x 353.0 s + 60 s
    EXPECT_EQ(uploadDeadlineFor(16384, milliseconds(0)), milliseconds(439'000));  // line time only: 2 x 189.2 s + 60 s
}

// The unit's stop time-out must outlast a stop held through the longest
// update: the DFU start's answer, the upload of the largest image accepted
// up to its deadline (its last write may stall for its own 10 s bound), the
// result wait and the settling pause.
TEST(XmodemDeadline, UnitStopTimeoutCoversTheLargestUpdate) {
    std::ifstream unit(MP_SOURCE_DIR "/dist/meshprobe@.service.in");
    ASSERT_TRUE(unit.good());
    long stopSeconds = -1;
    for (std::string line; std::getline(unit, line);) {
        if (!line.starts_with("TimeoutStopSec=")) continue;
        const std::string value = line.substr(15);
        ASSERT_TRUE(value.ends_with("min")) << value;
        stopSeconds = std::stol(value) * 60;
    }
    ASSERT_GT(stopSeconds, 0) << "no TimeoutStopSec in the unit";

    const FirmwareUpdateOptions update;  // the built-in result wait and settling pause
    const auto blocks = (kMaxImageSize + kXmodemPayloadSize - 1) / kXmodemPayloadSize;
    const auto held = std::chrono::seconds(10) + uploadDeadlineFor(blocks) + std::chrono::seconds(10) +
                      update.dfuResultTimeout + update.settlePause;
    EXPECT_LT(held, std::chrono::seconds(stopSeconds));
}

// A receiver that takes 30 ms over every answer, well within the 10 s for
// one answer, runs into a deadline of 200 ms: the upload ends at the
// deadline, no read waits past it, and no EOT follows.
TEST_F(XmodemSend, SlowReceiverRunsIntoTheDeadline) {
    options.uploadDeadline = milliseconds(200);
    options.blockPause = milliseconds(10);
    XmodemBlocks blocks = calculateFrames(pattern(20 * 128));
    std::vector<ReadStep> script{kC};
    script.insert(script.end(), 20, kAck);
    ScriptedPort port(script);
    port.answerDelay = milliseconds(30);
    port.clock = &clock;
    const auto start = clock.now();
    Err err = sendBin(port, blocks.frames, options);
    ASSERT_TRUE(err);
    // 'C' at 30 ms, then 40 ms a block: block 4 is written at 200 ms.
    EXPECT_EQ(err.text(), "upload deadline of 200 ms ran out at block 4 of 20");
    EXPECT_EQ(port.writtenSeqs().size(), 5u);
    EXPECT_FALSE(port.sentEot());
    for (const auto& bound : port.bounds) EXPECT_LE(bound.value_or(milliseconds::max()), milliseconds(200));
    EXPECT_EQ(clock.now() - start, options.uploadDeadline);
}

using XmodemDeath = XmodemSend;

TEST_F(XmodemDeath, BlockNotWrittenWholeIsFatal) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    XmodemBlocks blocks = calculateFrames(pattern(2 * 128));
    log::setSink(nullptr);
    for (int variant = 0; variant < 2; ++variant) {
        SCOPED_TRACE(variant);
        EXPECT_EXIT(
            {
                ScriptedPort port({kC, kAck, kAck, kAck});
                (variant == 0 ? port.shortWrite : port.failWrite) = 2;
                (void)sendBin(port, blocks.frames, options);
            },
            testing::ExitedWithCode(1), "FATA.*Failed to write buffer to serial port");
    }
}

// ---------------------------------------------------------------------------
// The entry point cuts the image it is given and sends it.

TEST_F(XmodemSend, StartProcessUpdateSendsTheImage) {
    const Bytes image = pattern(200);
    ScriptedPort port({kC, kAck, kAck, kAck});
    Err err = startProcessUpdate(port, image, options);
    EXPECT_FALSE(err) << err.text();
    XmodemBlocks expected = calculateFrames(image);
    ASSERT_EQ(port.writes.size(), 3u);
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(port.writes[i], Bytes(expected.frames[i].frame.begin(), expected.frames[i].frame.end()));
    EXPECT_TRUE(port.sentEot());
}

// ---------------------------------------------------------------------------
// Standard output is the default console, and the bounds hold on a real
// serial line (a pseudo-terminal) whose other end stays silent.

TEST(XmodemSerialLine, SilentReceiverOnAPtyAndProgressOnStandardOutput) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    auto opened = SerialPort::open(slave);
    ASSERT_TRUE(opened.ok()) << opened.err.text();
    std::unique_ptr<SerialPort> port(opened.value);

    XmodemOptions options;
    options.startReadBound = milliseconds(100);
    options.blockAnswerBound = milliseconds(100);
    options.blockPause = milliseconds(0);
    XmodemBlocks blocks = calculateFrames(pattern(130));

    // Phase 1: nothing on the line: ten reads of 100 ms, nothing sent.
    Err err = sendBin(*port, blocks.frames, options);
    EXPECT_FALSE(err) << err.text();

    // A 'C', then silence after the first block; progress goes to stdout.
    const std::uint8_t c = 0x43;
    ASSERT_EQ(::write(master, &c, 1), 1);
    testing::internal::CaptureStdout();
    err = sendBin(*port, blocks.frames, options);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err.text(), "no answer to block 0 from the bootloader within 100 ms");
    EXPECT_EQ(out, "\r0 - 1 Sending frame..");

    std::uint8_t received[256];
    std::size_t got = 0;
    while (got < kXmodemBlockSize) {
        ssize_t n = ::read(master, received + got, sizeof received - got);
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(Bytes(received, received + got), Bytes(blocks.frames[0].frame.begin(), blocks.frames[0].frame.end()));
    (void)port->close();
    ::close(master);
}

// A receiver that asks with 'C' and then falls silent, with the built-in
// 10 s for an answer: the upload's deadline (here 300 ms) cuts the wait.
TEST(XmodemSerialLine, DeadlineCutsTheWaitForAnAnswer) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    auto opened = SerialPort::open(::ptsname(master));
    ASSERT_TRUE(opened.ok()) << opened.err.text();
    std::unique_ptr<SerialPort> port(opened.value);

    XmodemOptions options;
    options.uploadDeadline = milliseconds(300);
    options.console = [](std::string_view) {};
    XmodemBlocks blocks = calculateFrames(pattern(130));
    const std::uint8_t c = 0x43;
    ASSERT_EQ(::write(master, &c, 1), 1);
    const auto start = std::chrono::steady_clock::now();
    Err err = sendBin(*port, blocks.frames, options);
    const auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(err.text(), "upload deadline of 300 ms ran out at block 0 of 2");
    EXPECT_GE(spent, milliseconds(280));
    EXPECT_LT(spent, milliseconds(2000));
    (void)port->close();
    ::close(master);
}

}  // namespace
}  // namespace mp::ncp
