// The session's time decisions, driven with timestamps: when a PINGREQ is
// due, when an unanswered one gives the connection up, and the pauses
// between reconnection attempts.
#include <gtest/gtest.h>

#include <vector>

#include "mqtt/backoff.h"
#include "mqtt/keep_alive.h"

namespace mp::mqtt {
namespace {

using namespace std::chrono_literals;
using Due = KeepAlive::Due;

const loop::TimePoint t0 = loop::TimePoint{} + 1000h;

// The PINGREQ goes out ahead of the period's end (a second for 30 s), so
// that a late wake-up never makes the client miss the period.
TEST(KeepAlive, PingIsDueALeadBeforeAPeriodAfterTheOlderOfLastSentAndLastReceived) {
    KeepAlive k(30s, 10s, 1s);
    k.connected(t0);
    EXPECT_EQ(k.next(), t0 + 29s);
    k.sent(t0 + 5s);  // sending alone does not put the ping off: the broker may have gone quiet
    EXPECT_EQ(k.due(t0 + 29s - 1ms), Due::Nothing);
    EXPECT_EQ(k.due(t0 + 29s), Due::Ping);
    k.received(t0 + 8s);
    EXPECT_EQ(k.next(), t0 + 34s) << "both ways now: from the older one";
    EXPECT_EQ(k.due(t0 + 34s), Due::Ping);
}

TEST(KeepAlive, TheLeadIsAtMostHalfThePeriod) {
    const struct {
        std::chrono::milliseconds keepAlive, lead, pingAfter;
    } cases[] = {
        {30s, 1s, 29s},
        {30s, 0s, 30s},
        {1s, 1s, 500ms},
        {4s, 3s, 2s},
    };
    for (const auto& c : cases) {
        KeepAlive k(c.keepAlive, 10s, c.lead);
        k.connected(t0);
        EXPECT_EQ(k.next(), t0 + c.pingAfter) << c.keepAlive.count() << " ms, lead " << c.lead.count() << " ms";
    }
}

TEST(KeepAlive, PingTimeOutCountsFromThePingreq) {
    KeepAlive k(30s, 10s, 0s);
    k.connected(t0);
    k.pingSent(t0 + 30s);
    EXPECT_TRUE(k.pingOutstanding());
    k.received(t0 + 35s);  // a PUBLISH is no answer to the ping
    EXPECT_EQ(k.next(), t0 + 40s);
    EXPECT_EQ(k.due(t0 + 40s - 1ms), Due::Nothing);
    EXPECT_EQ(k.due(t0 + 40s), Due::PingTimedOut);

    k.pingAnswered(t0 + 39s);
    EXPECT_FALSE(k.pingOutstanding());
    EXPECT_EQ(k.next(), t0 + 60s) << "the PINGREQ (sent) and PINGRESP (received): from the older";
    EXPECT_EQ(k.due(t0 + 59s), Due::Nothing);
}

TEST(KeepAlive, ZeroMeansNoPing) {
    KeepAlive k(0s, 10s);
    k.connected(t0);
    EXPECT_EQ(k.next(), loop::kNever);
    EXPECT_EQ(k.due(t0 + 1000h), Due::Nothing);
}

TEST(KeepAlive, NewConnectionForgetsTheOutstandingPing) {
    KeepAlive k(30s, 10s, 0s);
    k.connected(t0);
    k.pingSent(t0 + 30s);
    k.connected(t0 + 100s);
    EXPECT_FALSE(k.pingOutstanding());
    EXPECT_EQ(k.next(), t0 + 130s);
}

std::vector<std::chrono::milliseconds> pauses(Backoff& b, int n) {
    std::vector<std::chrono::milliseconds> out;
    for (int i = 0; i < n; ++i) out.push_back(b.attemptFailed());
    return out;
}

TEST(Backoff, BrokerThatDropsAtOnceGetsDoublingPausesUpToTheLongest) {
    Backoff b(1s, 600s, 30s);
    std::vector<std::chrono::milliseconds> seen;
    loop::TimePoint now = t0;
    for (int i = 0; i < 12; ++i) {
        seen.push_back(b.connectionLost(now, now + 10ms));  // up and down at once
        now += seen.back() + 10ms;
    }
    const std::vector<std::chrono::milliseconds> expected = {1s,  2s,   4s,   8s,   16s,  32s,
                                                             64s, 128s, 256s, 512s, 600s, 600s};
    EXPECT_EQ(seen, expected);
}

TEST(Backoff, ConnectionThatHeldStartsAgainFromTheShortest) {
    Backoff b(1s, 600s, 30s);
    EXPECT_EQ(b.connectionLost(t0, t0 + 1s), 1s);
    EXPECT_EQ(pauses(b, 3), (std::vector<std::chrono::milliseconds>{2s, 4s, 8s}));
    EXPECT_EQ(b.connectionLost(t0, t0 + 30s - 1ms), 16s) << "just short of a keep-alive period";
    EXPECT_EQ(b.connectionLost(t0, t0 + 30s), 1s) << "held a keep-alive period";
    EXPECT_EQ(b.attemptFailed(), 2s);
}

}  // namespace
}  // namespace mp::mqtt
