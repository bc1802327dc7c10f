// The serial link over a real pseudo-terminal: the reader's framing of the
// byte stream, dispatch to the handler table, sendSync and its time-outs,
// the lending of the port, and how the reader ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/timer.h"
#include "ncp/link/frame.h"
#include "ncp/link/link.h"
#include "ncp/link/serial_port.h"
#include "ncp/link/vocabulary.h"
#include "support/captured_log.h"
#include "support/pty.h"

namespace mp::ncp {
namespace {

using namespace std::chrono_literals;
using mp::test::CapturedLog;
using mp::test::Pty;

const Bytes kPingAnswer = {0xAA, 0x01, 0x20, 0x00, 0x00, 0x35};     // SoC ping, status 0
const Bytes kVersionAnswer = {0xAA, 0x01, 0x20, 0x02, 0x00, 0x33};  // SoC version, status 0 only
const Frame kPingRequest{0x20, 0x00, {}, 0};

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Collects what handlers receive, in order, across signatures.
class Recorder {
public:
    Link::ResponseHandler handler(std::uint16_t tag) {
        return [this, tag](std::optional<Frame> frame) {
            // Notified under the lock: the test may destroy the recorder as
            // soon as its wait ends.
            std::lock_guard lock(mutex_);
            got_.emplace_back(tag, std::move(frame));
            cv_.notify_all();
        };
    }
    bool waitCount(std::size_t n, std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, bound, [&] { return got_.size() >= n; });
    }
    std::vector<std::pair<std::uint16_t, std::optional<Frame>>> got() {
        std::lock_guard lock(mutex_);
        return got_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<std::uint16_t, std::optional<Frame>>> got_;
};

class LinkTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty_.ok()) << pty_.error();
        auto opened = SerialPort::open(pty_.slavePath());
        ASSERT_TRUE(opened.ok()) << opened.err.text();
        port_.reset(opened.value);
    }

    void makeLink(std::chrono::milliseconds second = 1000ms, bool startReader = true) {
        link_ = std::make_unique<Link>(*port_, LinkOptions{second});
        if (startReader) link_->startReader();
    }
    // A link whose request expiries run on the manual clock. A task due in an
    // hour keeps the timer thread waiting on the clock between expiries, so
    // advance(d) followed by awaitWaiters(1) means every expiry due by then
    // has run.
    void makeManualLink(std::chrono::milliseconds second, bool startReader = true) {
        timers_ = std::make_unique<TimerService>(clock_);
        timers_->schedule(std::chrono::hours(1), [] {});
        link_ = std::make_unique<Link>(*port_, LinkOptions{second}, *timers_);
        if (startReader) link_->startReader();
    }
    void advance(std::chrono::milliseconds d) {
        clock_.advance(d);
        ASSERT_TRUE(clock_.awaitWaiters(1)) << "the timer thread did not get back to waiting";
    }

    // Writes one chunk and waits until the reader has logged at least one more
    // line about it, so that chunks arrive as separate reads.
    void feed(const Bytes& bytes) {
        const std::size_t before = readerLines();
        ASSERT_TRUE(pty_.write(bytes));
        ASSERT_TRUE(log_.waitFor("service=ncp", 2s, before + 1)) << "the reader did not take the bytes";
    }
    std::size_t readerLines() const { return log_.count("service=ncp"); }

    // Declared first, destroyed last: the link logs until it is gone.
    CapturedLog log_;
    Pty pty_;
    std::unique_ptr<SerialPort> port_;
    ManualClock clock_;
    std::unique_ptr<TimerService> timers_;  // outlives the link, which cancels its timers
    std::unique_ptr<Link> link_;
};

// The reader's framing: chunks as separate reads, frames dispatched in order.
TEST_F(LinkTest, FramingOfTheByteStream) {
    Bytes longFrame = Frame{0x22, 0x00, Bytes(255, 0x5A), 0}.toBytes();  // 260 bytes: three 100-byte reads
    const Frame ping{0x20, 0x00, {0x00}, 0x35};
    const Frame version{0x20, 0x02, {0x00}, 0x33};
    struct Case {
        const char* name;
        std::vector<Bytes> reads;
        std::vector<std::pair<std::uint16_t, Frame>> expected;  // signature and frame, in order
        std::size_t partialLines;  // exact, or at least this many when reads may split further
        std::size_t parseWarnings;
        bool partialAtLeast = false;
    };
    const std::vector<Case> cases = {
        {"one frame in one read", {kPingAnswer}, {{0x0000, ping}}, 0, 0},
        {"frame split over two reads", {{0xAA, 0x01, 0x20}, {0x00, 0x00, 0x35}}, {{0x0000, ping}}, 1, 0},
        {"garbage before the frame", {concat({{0x11, 0x22}, kPingAnswer})}, {{0x0000, ping}}, 0, 0},
        {"a read without start byte is dropped", {{0x11, 0x22, 0x33}, kPingAnswer}, {{0x0000, ping}}, 1, 0},
        {"two frames in one read", {concat({kPingAnswer, kVersionAnswer})}, {{0x0000, ping}, {0x0002, version}}, 0, 0},
        {"trailing garbage waits and is dropped by the next read",
         {concat({kPingAnswer, {0x11, 0x22, 0x33}}), kVersionAnswer},
         {{0x0000, ping}, {0x0002, version}},
         0,
         0},
        {"frame without data", {{0xAA, 0x00, 0x20, 0x00, 0x36}}, {{0x0000, Frame{0x20, 0x00, {}, 0x36}}}, 0, 0},
        {"bad checksum is skipped, the next frame handled",
         {concat({{0xAA, 0x00, 0x20, 0x02, 0x35}, kPingAnswer})},
         {{0x0000, ping}},
         0,
         1},
        {"longest frame over several reads",
         {longFrame},
         {{0x0200, Frame{0x22, 0x00, Bytes(255, 0x5A), longFrame.back()}}},
         2,
         0,
         true},
    };
    makeLink();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        Recorder rec;
        for (const auto& [sig, frame] : c.expected) link_->registerHandler(sig, rec.handler(sig), 30);
        for (const auto& chunk : c.reads) feed(chunk);
        ASSERT_TRUE(rec.waitCount(c.expected.size(), 2s));
        auto got = rec.got();
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, c.expected[i].first);
            ASSERT_TRUE(got[i].second.has_value());
            EXPECT_EQ(*got[i].second, c.expected[i].second) << frameText(*got[i].second);
        }
        for (const auto& [sig, frame] : c.expected) EXPECT_FALSE(link_->hasHandler(sig)) << "registration left behind";
        if (c.partialAtLeast)
            EXPECT_GE(log_.count("Partial frame received, awaiting more data"), c.partialLines);
        else
            EXPECT_EQ(log_.count("Partial frame received, awaiting more data"), c.partialLines);
        EXPECT_EQ(log_.count("Could not parse frame"), c.parseWarnings);
        EXPECT_EQ(log_.count("Received frame"), c.expected.size());
    }
}

TEST_F(LinkTest, BadChecksumWarningCarriesTheDecodedFrame) {
    makeLink();
    feed({0xAA, 0x00, 0x20, 0x00, 0x37});
    auto warn = log_.matching({"WARN", "Could not parse frame"});
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_NE(warn[0].find("error=\"FCS mismatch, expected 0X36, got 0X37\""), std::string::npos) << warn[0];
    EXPECT_NE(warn[0].find("frame=\"{32 0 [] 55}\""), std::string::npos) << warn[0];
    EXPECT_NE(warn[0].find("service=ncp"), std::string::npos) << warn[0];
}

TEST_F(LinkTest, BadStartWarningCarriesTheEmptyFrame) {
    makeLink();
    // A frame, then garbage of frame length right behind it (not searched again).
    feed(concat({kPingAnswer, {0x11, 0x00, 0x20, 0x00, 0x36}}));
    ASSERT_TRUE(log_.waitFor("Could not parse frame", 2s));
    auto warn = log_.matching({"WARN", "Could not parse frame"});
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_NE(warn[0].find("error=\"Invalid SOF byte, expected 0xAA, got 0X11\""), std::string::npos) << warn[0];
    EXPECT_NE(warn[0].find("frame=\"{0 0 [] 0}\""), std::string::npos) << warn[0];
}

TEST_F(LinkTest, FrameForNobodyOnlyLogsTheDebugLine) {
    makeLink();
    feed(kPingAnswer);
    ASSERT_TRUE(log_.waitFor("Received frame", 2s));
    const auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("DEBU[", 0), 0u) << lines[0];
    for (const char* field : {"frame=\"{32 0 [0] 53}\"", "signature=0x0000", "type=\"SoC ping\"", "service=ncp"})
        EXPECT_NE(lines[0].find(field), std::string::npos) << lines[0];
}

TEST_F(LinkTest, SendSyncWritesTheRequestAndReturnsTheResponse) {
    makeLink();
    auto result = std::async(std::launch::async, [&] { return link_->sendSync(kPingRequest, 10); });
    EXPECT_EQ(pty_.readExactly(5, 2s), (Bytes{0xAA, 0x00, 0x20, 0x00, 0x36}));
    ASSERT_TRUE(pty_.write(kPingAnswer));
    ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
    Result<Frame> r = result.get();
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ(r.value, (Frame{0x20, 0x00, {0x00}, 0x35}));
    EXPECT_FALSE(link_->hasHandler(0x0000));
    auto sending = log_.matching({"DEBU", "Sending frame"});
    ASSERT_EQ(sending.size(), 1u);
    for (const char* field : {"frame=\"{32 0 [] 0}\"", "signature=0x0000", "type=\"SoC ping\"", "service=ncp"})
        EXPECT_NE(sending[0].find(field), std::string::npos) << sending[0];
}

TEST_F(LinkTest, SendSyncTimesOutAndALateResponseIsOnlyLogged) {
    makeLink(20ms);
    const auto start = std::chrono::steady_clock::now();
    Result<Frame> r = link_->sendSync(kPingRequest, 3);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text(), "TIMEOUT");
    EXPECT_EQ(r.value, Frame{});
    EXPECT_GE(took, 60ms);
    EXPECT_FALSE(link_->hasHandler(0x0000));

    feed(kPingAnswer);  // too late
    EXPECT_EQ(log_.count("Received frame"), 1u);
    EXPECT_EQ(log_.count("WARN"), 0u);
}

TEST_F(LinkTest, TimeoutZeroIsCoercedToOne) {
    makeLink(20ms);
    const auto start = std::chrono::steady_clock::now();
    Result<Frame> r = link_->sendSync(kPingRequest, 0);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.err.text(), "TIMEOUT");
    EXPECT_GE(took, 20ms);
    EXPECT_LT(took, 2s);  // one unit, not zero and not 256
    auto warn = log_.matching({"WARN", "Invalid timeout value coercing to 1"});
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].find("signature="), std::string::npos) << "the warning has no fields";
}

TEST_F(LinkTest, OverwrittenRegistrationGetsNoFrameAtItsOwnExpiry) {
    makeManualLink(50ms);
    Recorder first, second;
    link_->registerHandler(0x0000, first.handler(1), 2);   // expires at 100 ms
    link_->registerHandler(0x0000, second.handler(2), 4);  // expires at 200 ms
    auto warn = log_.matching({"WARN", "Overwriting existing response handler"});
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_NE(warn[0].find("signature=0x0000"), std::string::npos) << warn[0];

    feed(kPingAnswer);
    ASSERT_TRUE(second.waitCount(1, 2s));
    EXPECT_TRUE(first.got().empty()) << "the replaced registration is told at its own expiry";
    advance(100ms);
    ASSERT_TRUE(first.waitCount(1, 2s));
    advance(100ms);  // past both expiries
    auto a = first.got();
    auto b = second.got();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_FALSE(a[0].second.has_value()) << "the replaced registration gets no frame";
    ASSERT_EQ(b.size(), 1u) << "a handler is called once";
    EXPECT_TRUE(b[0].second.has_value());
}

TEST_F(LinkTest, EarlierExpiryLeavesALaterRegistrationAlone) {
    makeManualLink(100ms);
    // First request, answered at once; its timer runs on for 200 ms.
    auto first = std::async(std::launch::async, [&] { return link_->sendSync(kPingRequest, 2); });
    ASSERT_EQ(pty_.readExactly(5, 2s).size(), 5u);
    ASSERT_TRUE(pty_.write(kPingAnswer));
    ASSERT_TRUE(first.get().ok());

    // Second request under the same signature before that timer expires.
    auto second = std::async(std::launch::async, [&] { return link_->sendSync(kPingRequest, 10); });
    ASSERT_EQ(pty_.readExactly(5, 2s).size(), 5u);
    advance(200ms);  // the first registration's expiry has run, the second's (1 s) not
    EXPECT_TRUE(link_->hasHandler(0x0000)) << "the first expiry removed the second registration";
    ASSERT_TRUE(pty_.write({0xAA, 0x02, 0x20, 0x00, 0x00, 0x42, 0xF2}));
    ASSERT_EQ(second.wait_for(2s), std::future_status::ready);
    Result<Frame> r = second.get();
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ(r.value.Data, (Bytes{0x00, 0x42}));
}

TEST_F(LinkTest, ConcurrentRequestsGetTheirOwnResponses) {
    makeLink();
    constexpr int kRequests = 8;
    std::vector<std::future<Result<Frame>>> results;
    for (int i = 0; i < kRequests; ++i)
        results.push_back(std::async(std::launch::async, [&, i] {
            return link_->sendSync(Frame{0x22, static_cast<std::uint8_t>(i), {}, 0}, 10);
        }));
    // Every request arrives whole (writes never interleave); answer them in
    // reverse order, each carrying its own code.
    std::vector<std::uint8_t> codes;
    Bytes stream;
    while (codes.size() < kRequests) {
        Bytes part = pty_.read(100, 2s);
        ASSERT_FALSE(part.empty()) << "requests missing";
        stream.insert(stream.end(), part.begin(), part.end());
        while (stream.size() >= 5) {
            auto decoded = fromBytes(stream.data(), 5);
            ASSERT_TRUE(decoded.ok()) << decoded.err.text();
            codes.push_back(decoded.value.Code);
            stream.erase(stream.begin(), stream.begin() + 5);
        }
    }
    std::sort(codes.rbegin(), codes.rend());
    for (auto code : codes) ASSERT_TRUE(pty_.write(Frame{0x22, code, {0x00, code}, 0}.toBytes()));
    for (int i = 0; i < kRequests; ++i) {
        Result<Frame> r = results[i].get();
        ASSERT_TRUE(r.ok()) << r.err.text();
        EXPECT_EQ(r.value.Code, i);
        EXPECT_EQ(r.value.Data, (Bytes{0x00, static_cast<std::uint8_t>(i)}));
    }
}

TEST_F(LinkTest, WriteErrorIsReturnedAndTheRegistrationExpires) {
    // "Seconds" of 250 ms: the 2-second registration expires after 500 ms on
    // the manual clock, which stands still while the write error returns.
    makeManualLink(250ms, /*startReader=*/false);
    ASSERT_FALSE(port_->close());
    auto result = std::async(std::launch::async, [&] { return link_->sendSync(kPingRequest, 2); });
    EXPECT_EQ(result.wait_for(10s), std::future_status::ready) << "a write error does not wait for the expiry";
    advance(499ms);
    EXPECT_TRUE(link_->hasHandler(0x0000)) << "the registration stays until its timer";
    advance(1ms);
    EXPECT_FALSE(link_->hasHandler(0x0000));
    EXPECT_EQ(result.get().err.text(), kPortClosedText);
}

const Frame kDfuStart{0x20, 0x07, {}, 0};
const Bytes kDfuAnswer = {0xAA, 0x01, 0x20, 0x07, 0x00, 0x2E};

// Reads from a lease until n bytes came or the bound ran out.
Bytes readFromLease(PortLease& lease, std::size_t n, std::chrono::milliseconds bound) {
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
        std::uint8_t buf[100];
        ReadOutcome r = lease.read(buf, sizeof buf, 200ms);
        if (r.status != ReadStatus::Data) continue;
        got.insert(got.end(), buf, buf + r.n);
    }
    return got;
}

// The request's answer and whatever came right behind it in the same read:
// the reader stops at the answer and the lessee gets every later byte, the
// ones the reader had already read included.
TEST_F(LinkTest, LentPortStartsWithTheBytesBehindTheAnswer) {
    makeLink();
    auto lent = std::async(std::launch::async, [&] { return link_->sendSyncAndLend(kDfuStart, 10); });
    ASSERT_EQ(pty_.read(5, 5s), kDfuStart.toBytes());
    // The receiver's first 'C', and the head of a frame, in the same write.
    ASSERT_TRUE(pty_.write(concat({kDfuAnswer, {0x43}})));
    auto [answer, err] = lent.get();
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(answer.response, (Frame{0x20, 0x07, {0x00}, 0x2E}));
    ASSERT_TRUE(answer.lease);
    EXPECT_TRUE(link_->lent());

    EXPECT_EQ(readFromLease(answer.lease, 1, 5s), Bytes{0x43});
    ASSERT_TRUE(pty_.write({0x06, 0x06}));
    EXPECT_EQ(readFromLease(answer.lease, 2, 5s), (Bytes{0x06, 0x06}));
    ASSERT_TRUE(answer.lease.write(Bytes{0x01, 0x02}.data(), 2).ok());
    EXPECT_EQ(pty_.read(2, 5s), (Bytes{0x01, 0x02}));
    EXPECT_EQ(log_.count("Received frame"), 1u) << "the reader read on while the port was lent";

    answer.lease.end();
    EXPECT_FALSE(link_->lent());
    // The reader runs again: an answer reaches its request.
    auto ping = std::async(std::launch::async, [&] { return link_->sendSync(kPingRequest, 5); });
    ASSERT_EQ(pty_.read(5, 5s), kPingRequest.toBytes());
    ASSERT_TRUE(pty_.write(kPingAnswer));
    EXPECT_TRUE(ping.get().ok());
}

TEST_F(LinkTest, RequestsAreRefusedWhileThePortIsLent) {
    makeLink();
    auto lent = std::async(std::launch::async, [&] { return link_->sendSyncAndLend(kDfuStart, 10); });
    ASSERT_EQ(pty_.read(5, 5s), kDfuStart.toBytes());
    ASSERT_TRUE(pty_.write(kDfuAnswer));
    auto [answer, err] = lent.get();
    ASSERT_FALSE(err) << err.text();

    // Nothing may go into the transfer: refused at once, nothing written.
    const auto start = std::chrono::steady_clock::now();
    Result<Frame> ping = link_->sendSync(kPingRequest, 5);
    EXPECT_EQ(ping.err.text(), "Serial port is lent to the firmware update");
    EXPECT_EQ(link_->send(kPingRequest).text(), "Serial port is lent to the firmware update");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // no wait for an answer (5 s), even on a loaded machine
    EXPECT_FALSE(link_->hasHandler(0x0000));
    EXPECT_TRUE(pty_.read(10, 100ms).empty());
    // The lessee itself writes frames (the answer to the result event).
    ASSERT_FALSE(answer.lease.send(Frame::of(kind::Answer, sig::SocDfuResult, {0x00})));
    EXPECT_EQ(pty_.read(6, 5s), (Bytes{0xAA, 0x01, 0x40, 0x08, 0x00, 0x0D}));
}

TEST_F(LinkTest, UnreadBytesGoBackToTheReaderWhenTheLeaseEnds) {
    makeLink();
    Recorder rec;
    auto lent = std::async(std::launch::async, [&] { return link_->sendSyncAndLend(kDfuStart, 10); });
    ASSERT_EQ(pty_.read(5, 5s), kDfuStart.toBytes());
    // The head of a ping answer behind the DFU answer, not read by the lessee.
    ASSERT_TRUE(pty_.write(concat({kDfuAnswer, {0xAA, 0x01, 0x20}})));
    auto [answer, err] = lent.get();
    ASSERT_FALSE(err) << err.text();
    link_->registerHandler(0x0000, rec.handler(0), 30);
    answer.lease.end();
    // The head of the frame is back in the reader's buffer and completes now.
    ASSERT_TRUE(pty_.write({0x00, 0x00, 0x35}));
    ASSERT_TRUE(rec.waitCount(1, 5s));
    EXPECT_EQ(rec.got()[0].second, (Frame{0x20, 0x00, {0x00}, 0x35}));
}

TEST_F(LinkTest, LendingRequestThatTimesOutLendsNothing) {
    makeLink(50ms);
    auto [answer, err] = link_->sendSyncAndLend(kDfuStart, 2);
    EXPECT_EQ(err.text(), "TIMEOUT");
    EXPECT_FALSE(answer.lease);
    EXPECT_FALSE(link_->lent());
    // A late answer is only logged: the reader goes on and answers reach
    // their requests.
    ASSERT_TRUE(pty_.write(kDfuAnswer));
    ASSERT_TRUE(log_.waitFor("Received frame", 5s));
    Recorder rec;
    link_->registerHandler(0x0000, rec.handler(0), 30);
    ASSERT_TRUE(pty_.write(kPingAnswer));
    EXPECT_TRUE(rec.waitCount(1, 5s));
    EXPECT_FALSE(link_->lent());
}

TEST_F(LinkTest, LendingCyclesKeepTheReaderWorking) {
    makeLink();
    for (int i = 0; i < 20; ++i) {
        auto lent = std::async(std::launch::async, [&] { return link_->sendSyncAndLend(kDfuStart, 10); });
        ASSERT_EQ(pty_.read(5, 5s), kDfuStart.toBytes()) << "cycle " << i;
        ASSERT_TRUE(pty_.write(kDfuAnswer));
        auto result = lent.get();
        ASSERT_TRUE(result.ok()) << "cycle " << i << ": " << result.err.text();
        ASSERT_TRUE(result.value.lease);
    }  // each lease ends here
    Recorder rec;
    link_->registerHandler(0x0000, rec.handler(0), 30);
    ASSERT_TRUE(pty_.write(kPingAnswer));
    EXPECT_TRUE(rec.waitCount(1, 5s));
}

TEST_F(LinkTest, ClosingThePortEndsTheReaderQuietly) {
    makeLink();
    ASSERT_FALSE(port_->close());
    ASSERT_TRUE(log_.waitFor("The serial port was closed", 2s));
    link_->joinReader();
    auto info = log_.matching({"INFO", "The serial port was closed", "service=ncp"});
    EXPECT_EQ(info.size(), 1u);
    EXPECT_EQ(log_.count("FATA"), 0u);
}

TEST_F(LinkTest, StoppingTheLinkEndsAReaderWhilePortIsLent) {
    makeLink();
    auto lent = std::async(std::launch::async, [&] { return link_->sendSyncAndLend(kDfuStart, 10); });
    ASSERT_EQ(pty_.read(5, 5s), kDfuStart.toBytes());
    ASSERT_TRUE(pty_.write(kDfuAnswer));
    auto result = lent.get();
    ASSERT_TRUE(result.value.lease);
    const auto start = std::chrono::steady_clock::now();
    link_->stopReader();       // must not hang on the lent port
    result.value.lease.end();  // nor must the lease's end without a reader
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    link_.reset();
    EXPECT_EQ(log_.count("The serial port was closed"), 1u);
    EXPECT_EQ(log_.count("FATA"), 0u);
}

TEST_F(LinkTest, OversizedFrameIsNotWritten) {
    makeLink();
    Err err = link_->send(Frame{0x22, 0x00, Bytes(256, 0x00), 0});
    ASSERT_TRUE(err);
    EXPECT_TRUE(pty_.read(10, 100ms).empty());
}

// A port whose read fails with a system error.
class FailingPort final : public Port {
public:
    ReadOutcome read(std::uint8_t*, std::size_t, std::optional<std::chrono::milliseconds>) override {
        return {0, ReadStatus::Failed, error("input/output error")};
    }
    Result<std::size_t> write(const std::uint8_t*, std::size_t len) override { return {len, {}}; }
    Err close() override { return {}; }
    void wake() override {}
};

TEST(LinkDeathTest, VanishedDeviceIsFatal) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            Pty pty;
            auto opened = SerialPort::open(pty.slavePath());
            if (!opened.ok()) std::_Exit(3);
            std::unique_ptr<SerialPort> port(opened.value);
            Link link(*port);
            link.startReader();
            pty.closeMaster();  // the next read returns no bytes
            link.joinReader();
            std::_Exit(4);  // not reached: the fatal line ends the process
        },
        testing::ExitedWithCode(1), "FATA.*Serial port closed.*device[^=]*=/dev/pts/[0-9]+");  // names the device
}

TEST(LinkDeathTest, ReadErrorIsFatalWithTheError) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            FailingPort port;
            Link link(port);
            link.run();
            std::_Exit(4);
        },
        testing::ExitedWithCode(1), "FATA.*Serial port error.*input/output error");
}

}  // namespace
}  // namespace mp::ncp
