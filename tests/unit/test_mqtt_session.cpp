// The MQTT session as a state machine, driven by hand as its connection
// task drives it: with times, the broker's bytes and what happened to the
// connection; no loop, no socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mqtt/session.h"
#include "support/captured_log.h"

namespace mp::mqtt {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

const loop::TimePoint t0 = loop::TimePoint{} + 1000h;

// The kinds of the packets in the session's output, as its driver would
// write them ("CONNECT", "PUBLISH" ...).
std::vector<std::string> packetKinds(std::string_view out) {
    std::vector<std::string> kinds;
    while (!out.empty()) {
        auto h = readFixedHeader(out);
        if (h.err || !h.value) break;
        kinds.push_back(packetName(h.value->type));
        out.remove_prefix(h.value->size + h.value->remaining);
    }
    return kinds;
}

struct Driven {
    Session session{{"tcp://127.0.0.1:1883", "zigbee", "", "", true}, Options{}, nullptr};

    // Start, the TCP connection up and the CONNACK, at t0.
    void connect() {
        ASSERT_FALSE(session.start(t0));
        ASSERT_NE(session.transport(), 0u);
        session.transportUp(t0);
        EXPECT_THAT(packetKinds(session.output()), ElementsAre("CONNECT"));
        session.written(t0, session.output().size());
        session.received(t0, std::string("\x20\x02\x00\x00", 4));
        ASSERT_TRUE(session.connected());
    }
};

// Publish hands the publication on at once when connected; the publisher is
// done once the driver has written the packet's last byte, or once the
// connection it was written for is gone (the outbox sends it again).
TEST(Session, PublicationIsSettledOnceWrittenOrLost) {
    test::CapturedLog logs;
    Driven d;
    ASSERT_NO_FATAL_FAILURE(d.connect());
    const auto first = d.session.publish("a/b", "x", 1);
    ASSERT_FALSE(first.err);
    EXPECT_THAT(packetKinds(d.session.output()), ElementsAre("PUBLISH"));
    EXPECT_FALSE(d.session.settled(first.value));
    d.session.written(t0, d.session.output().size() - 1);
    EXPECT_FALSE(d.session.settled(first.value)) << "one byte still unwritten";
    d.session.written(t0, 1);
    EXPECT_TRUE(d.session.settled(first.value));
    EXPECT_FALSE(d.session.outboxEmpty()) << "acknowledged only by the PUBACK";

    const auto second = d.session.publish("a/b", "y", 1);
    ASSERT_FALSE(second.err);
    d.session.closedByPeer(t0 + 1s);
    EXPECT_TRUE(d.session.settled(second.value)) << "its connection is gone";
    EXPECT_EQ(d.session.transport(), 0u) << "the driver closes the socket at once";
    EXPECT_EQ(d.session.deadline(), t0 + 2s) << "the reconnection's pause";
    d.session.tick(t0 + 2s);
    ASSERT_NE(d.session.transport(), 0u);
    d.session.transportUp(t0 + 2s);
    d.session.written(t0 + 2s, d.session.output().size());
    d.session.received(t0 + 2s, std::string("\x20\x02\x00\x00", 4));
    EXPECT_THAT(packetKinds(d.session.output()), ElementsAre("PUBLISH", "PUBLISH")) << "both again, in order";
    EXPECT_EQ(d.session.takeUnacknowledged().size(), 2u);
}

// Stop says goodbye: DISCONNECT after what waits, and stopped once it is
// written, or when the quiesce time is over if the broker does not take it.
TEST(Session, StopEndsOnceTheGoodbyeIsWrittenOrTheQuiesceIsOver) {
    for (const bool writable : {true, false}) {
        SCOPED_TRACE(writable ? "written" : "never written");
        Driven d;
        ASSERT_NO_FATAL_FAILURE(d.connect());
        ASSERT_FALSE(d.session.publish("a/b", "x", 0).err);
        d.session.stop(t0 + 1s);
        EXPECT_THAT(packetKinds(d.session.output()), ElementsAre("PUBLISH", "DISCONNECT"));
        EXPECT_FALSE(d.session.stopped());
        EXPECT_EQ(d.session.deadline(), t0 + 1s + 250ms);
        if (writable) {
            d.session.written(t0 + 1s, d.session.output().size());
        } else {
            d.session.tick(t0 + 1s + 249ms);
            EXPECT_FALSE(d.session.stopped());
            d.session.tick(t0 + 1s + 250ms);
        }
        EXPECT_TRUE(d.session.stopped());
        EXPECT_EQ(d.session.transport(), 0u);
        EXPECT_EQ(d.session.deadline(), loop::kNever);
        EXPECT_EQ(d.session.publish("a/b", "z", 1).err.text(), "The client is not currently connected.");
    }
}

}  // namespace
}  // namespace mp::mqtt
