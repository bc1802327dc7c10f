// The wait for the chip's firmware-update result on a lent port, timed by a
// manual clock: the pause before each read, the success event however it is
// cut, and the time-out that ends a read still waiting for a silent chip.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "common/clock.h"
#include "common/timer.h"
#include "ncp/firmware/firmware_update.h"
#include "ncp/link/link.h"
#include "ncp/link/serial_port.h"
#include "ncp/link/vocabulary.h"
#include "support/captured_log.h"
#include "support/pty.h"

namespace mp::ncp {
namespace {

using namespace std::chrono_literals;

const Bytes kSuccessEvent = {0xAA, 0x01, 0x80, 0x08, 0x00, 0xCD};
const Bytes kAcknowledgement = {0xAA, 0x01, 0x40, 0x08, 0x00, 0x0D};

class DfuResultWait : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty_.ok()) << pty_.error();
        auto opened = SerialPort::open(pty_.slavePath());
        ASSERT_TRUE(opened.ok()) << opened.err.text();
        port_.reset(opened.value);
        link_ = std::make_unique<Link>(*port_, LinkOptions{}, timers_);
        link_->startReader();
        // The port is lent behind the chip's answer to the DFU start.
        auto lent = std::async(std::launch::async,
                               [this] { return link_->sendSyncAndLend(Frame::request(sig::SocDfuStart), 10); });
        ASSERT_EQ(pty_.readExactly(5, 5s), Frame::request(sig::SocDfuStart).toBytes());
        ASSERT_TRUE(pty_.write(Frame::request(sig::SocDfuStart, {0x00}).toBytes()));
        auto got = lent.get();
        ASSERT_FALSE(got.err) << got.err.text();
        lease_ = std::move(got.value.lease);
        updater_ = std::make_unique<FirmwareUpdater>(*link_, reports_, FirmwareUpdateOptions{});
    }

    // A test that failed half-way leaves no wait behind: time runs past any
    // deadline, so the wait ends and its thread can be joined.
    void TearDown() override {
        if (pending_.valid() && !ready(pending_)) {
            clock_.advance(1h);
            (void)pending_.wait_for(10s);
        }
    }

    std::future<Err>& startWait() {
        pending_ = std::async(std::launch::async, [this] { return updater_->waitDfuResult(lease_, 5s); });
        return pending_;
    }
    // The poller waits in its pause and the timer thread for the next
    // deadline, both having seen the clock's current time.
    void awaitPause() { ASSERT_TRUE(clock_.awaitWaiters(2)); }
    // The wait ended without an error, the acknowledgement on the line.
    void expectAcknowledged(std::future<Err>& wait) {
        ASSERT_TRUE(ready(wait, 10s));
        Err err = wait.get();
        EXPECT_FALSE(err) << err.text();
        EXPECT_EQ(pty_.readExactly(6, 5s), kAcknowledgement);
    }
    static bool ready(std::future<Err>& f, std::chrono::milliseconds bound = 0ms) {
        return f.wait_for(bound) == std::future_status::ready;
    }

    // Declared first, destroyed last: the clock and timers outlive the link.
    ManualClock clock_;
    TimerService timers_{clock_};
    test::CapturedLog log_;
    test::Pty pty_;
    std::unique_ptr<SerialPort> port_;
    std::unique_ptr<Link> link_;
    Reports reports_;
    PortLease lease_;
    std::unique_ptr<FirmwareUpdater> updater_;
    std::future<Err> pending_;
};

TEST_F(DfuResultWait, SuccessEventIsReadAfterThePauseAndAcknowledged) {
    ASSERT_TRUE(pty_.write(kSuccessEvent));
    auto& wait = startWait();
    awaitPause();
    EXPECT_FALSE(ready(wait)) << "read before its 300 ms pause";
    clock_.advance(299ms);
    awaitPause();
    EXPECT_FALSE(ready(wait)) << "read before its 300 ms pause";
    clock_.advance(1ms);
    expectAcknowledged(wait);
}

// Another frame first, then the event in two reads: the frame is dropped and
// the event recognised once its checksum byte has come.
TEST_F(DfuResultWait, SuccessEventBehindAnotherFrameAndSplitOverReads) {
    Bytes first = Frame{0x20, 0x05, {0x00}, 0}.toBytes();  // SoC booted
    first.insert(first.end(), kSuccessEvent.begin(), kSuccessEvent.begin() + 5);
    ASSERT_TRUE(pty_.write(first));
    auto& wait = startWait();
    awaitPause();
    clock_.advance(300ms);
    ASSERT_TRUE(log_.waitFor("Partial frame received, awaiting more data", 10s));
    awaitPause();  // back in its pause after the incomplete event
    EXPECT_FALSE(ready(wait));
    ASSERT_TRUE(pty_.write({0xCD}));
    clock_.advance(300ms);
    expectAcknowledged(wait);
}

// A silent chip: "TIMEOUT" exactly when the 5 s are up, although the
// poller's read is still waiting then.
TEST_F(DfuResultWait, SilentChipTimesOutAtFiveSecondsWhileTheReadWaits) {
    auto& wait = startWait();
    awaitPause();
    clock_.advance(4999ms);
    ASSERT_TRUE(clock_.awaitWaiters(1));  // the timer thread, 1 ms before its deadline
    EXPECT_FALSE(ready(wait)) << "ended before its time-out";
    clock_.advance(1ms);
    ASSERT_TRUE(ready(wait, 10s)) << "the waiting read was not ended by the time-out";
    EXPECT_EQ(wait.get().text(), "TIMEOUT");
    EXPECT_TRUE(pty_.read(6, 0ms).empty());
}

// A result event with a failure status is read and never accepted: the wait
// ends with "TIMEOUT" at 5 s, nothing acknowledged.
TEST_F(DfuResultWait, FailedResultIsNotAcceptedAndTimesOut) {
    ASSERT_TRUE(pty_.write({0xAA, 0x01, 0x80, 0x08, 0x96, 0x37}));
    auto& wait = startWait();
    awaitPause();
    clock_.advance(4999ms);
    ASSERT_TRUE(log_.waitFor("Partial frame received, awaiting more data", 10s)) << "the event was not read";
    awaitPause();  // its last pause, 1 ms up to the time-out
    EXPECT_FALSE(ready(wait)) << "ended before its time-out";
    clock_.advance(1ms);
    ASSERT_TRUE(ready(wait, 10s));
    EXPECT_EQ(wait.get().text(), "TIMEOUT");
    EXPECT_TRUE(pty_.read(6, 0ms).empty()) << "acknowledged a result that was not a success";
}

}  // namespace
}  // namespace mp::ncp
