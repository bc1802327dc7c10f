// What the transport keeps across a reconnection and between its tasks,
// without a broker: the subscription set, the outbox of publications and the
// receive queue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "loop/loop.h"
#include "mqtt/outbox.h"
#include "mqtt/subscription_set.h"
#include "zavo/receive_queue.h"

namespace mp::mqtt {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Kind = SubscriptionSet::Answer::Kind;

// ---- subscription set ------------------------------------------------------------

TEST(SubscriptionSet, OutcomeOfOneRequest) {
    // The caller below gives up after 0 ms, so its timed-out text reads "within 0 s". Each case
    // the caller gives up in gets this text back from gaveUp, whatever the broker answers later.
    const std::string timedOut = "no subscription acknowledgement within 0 s";
    const std::string refusedText = "subscription refused by the broker for a/b";
    const std::string lost = "connection lost before the subscription was acknowledged";
    // A case is the order of events: an optional give-up, an optional loss, then the SUBACK with
    // message id 7 in every case. For example, "late and refused" takes the timed-out text, gets
    // an answer of kind Late, and the refusal code 0x80 takes "a/b" out of the set.
    const struct {
        const char* name;
        bool callerGivesUp;      // the caller's wait runs out before anything happens
        bool connectionLost;     // the connection goes before the answer
        std::vector<int> codes;  // the SUBACK's return codes
        std::string error;       // what Subscribe returns
        Kind kind;               // how the answer is taken
        bool kept;               // the topic stays in the set
    } cases[] = {
        {"granted", false, false, {1}, "", Kind::Waited, true},
        {"refused", false, false, {0x80}, refusedText, Kind::Waited, false},
        {"late and granted", true, false, {1}, timedOut, Kind::Late, true},
        {"late and refused", true, false, {0x80}, timedOut, Kind::Late, false},
        {"lost while waited for", false, true, {1}, lost, Kind::Unknown, true},
        {"lost after the caller gave up", true, true, {1}, timedOut, Kind::Unknown, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SubscriptionSet set;
        // restoring() is what marks the set connected. Before it, add only records the topic and
        // returns no id. Here nothing was recorded, so it hands out nothing.
        ASSERT_TRUE(set.restoring().empty());  // connected, nothing to restore
        const auto id = *set.add("a/b", 1);
        auto queued = set.takeQueued();
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued[0].topic, "a/b");
        EXPECT_TRUE(set.takeQueued().empty()) << "taken once";
        // Ties the request to message id 7. answered(7, ...) finds the request by this id.
        set.sent(queued[0].id, 7);

        Err result;
        EXPECT_EQ(set.outcome(id), std::nullopt) << "no answer yet";
        // With the caller gone, the result is the give-up text. The broker's answer then counts as
        // Late.
        if (c.callerGivesUp) result = set.gaveUp(id, 0ms);
        // After a loss, the SUBACK for id 7 is of kind Unknown, and the topic stays in the set
        // whatever the codes say.
        if (c.connectionLost) set.connectionLost();
        const auto answer = set.answered(7, c.codes);
        // Only a caller that is still waiting reads the outcome. A give-up already fixed its
        // result.
        if (!c.callerGivesUp) {
            const auto outcome = set.outcome(id);
            ASSERT_TRUE(outcome.has_value());
            result = *outcome;
        }

        EXPECT_EQ(result.text(), c.error);
        EXPECT_EQ(answer.kind, c.kind);
        EXPECT_EQ(set.topics().count("a/b"), c.kept ? 1u : 0u);
    }
}

// A connected set in which "a/b" was granted at QoS 1 (message id 1).
void grantAB(SubscriptionSet& set) {
    (void)set.restoring();
    // restoring() above made the set connected, so add returns an id and queues a request.
    const auto first = *set.add("a/b", 1);
    set.sent(set.takeQueued().at(0).id, 1);
    (void)set.answered(1, {1});
    // An empty Err as the outcome means the broker granted the subscription.
    ASSERT_EQ(set.outcome(first), std::optional<Err>(Err{}));
}

TEST(SubscriptionSet, BrokerRefusalOfATopicGrantedEarlierKeepsItsEntry) {
    SubscriptionSet set;
    ASSERT_NO_FATAL_FAILURE(grantAB(set));

    // The topic is added again at QoS 0, which queues a second request for the same topic.
    const auto again = *set.add("a/b", 0);
    set.sent(set.takeQueued().at(0).id, 2);
    // 0x80 refuses the repeat request. The topic was granted earlier, so it is reported in
    // refusedKept and not in refused.
    const auto answer = set.answered(2, {0x80});
    EXPECT_TRUE(answer.refused.empty());
    EXPECT_THAT(answer.refusedKept, ElementsAre("a/b"));
    EXPECT_EQ(set.outcome(again)->text(), "subscription refused by the broker for a/b");
    // The entry keeps the QoS 1 of the earlier grant, not the QoS 0 asked for in the refused
    // request.
    EXPECT_EQ(set.topics(), (SubscriptionSet::Topics{{"a/b", 1}}));
}

// While the connection is down a topic is only recorded; the restore hands
// out every recorded topic, and from then on a new topic gets a request.
TEST(SubscriptionSet, TopicAddedWhileDisconnectedWaitsForTheRestore) {
    SubscriptionSet set;
    // The set starts disconnected, so "a/b" is only recorded.
    EXPECT_EQ(set.add("a/b", 1), std::nullopt) << "not connected yet";
    (void)set.restoring();
    const auto id = *set.add("c/d", 1);
    set.sent(set.takeQueued().at(0).id, 1);
    // Settles "c/d" with the loss text, makes the set disconnected again and keeps the topic.
    set.connectionLost();
    EXPECT_EQ(set.outcome(id)->text(), "connection lost before the subscription was acknowledged");
    EXPECT_EQ(set.add("e/f", 1), std::nullopt);
    EXPECT_TRUE(set.takeQueued().empty());
    // The restore hands out the topics recorded before the first connection, through the loss and
    // after it.
    EXPECT_EQ(set.restoring(), (SubscriptionSet::Topics{{"a/b", 1}, {"c/d", 1}, {"e/f", 1}}));
    EXPECT_TRUE(set.add("g/h", 1).has_value());
}

TEST(SubscriptionSet, QueuedRequestIsLostWithTheConnectionButItsTopicStays) {
    SubscriptionSet set;
    (void)set.restoring();
    const auto id = *set.add("a/b", 1);
    // The request was queued but never sent. The loss settles it, takeQueued no longer hands it
    // out, and its topic stays.
    set.connectionLost();
    EXPECT_EQ(set.outcome(id)->text(), "connection lost before the subscription was acknowledged");
    EXPECT_TRUE(set.takeQueued().empty());
    EXPECT_EQ(set.topics(), (SubscriptionSet::Topics{{"a/b", 1}}));
}

// The session names the refused topics and asks for them again: they stay wanted.
TEST(SubscriptionSet, RefusedRestoreKeepsItsTopicsWanted) {
    SubscriptionSet set;
    (void)set.restoring();
    for (const char* t : {"a/x", "b/x"}) {
        // Message id 1 is used for both topics. This works because each one is answered before the
        // next is sent.
        const auto id = *set.add(t, 1);
        set.sent(set.takeQueued().at(0).id, 1);
        (void)set.answered(1, {1});
        ASSERT_EQ(set.outcome(id), std::optional<Err>(Err{}));
    }
    // The restore's return codes are matched to these topics by position: 1 grants "a/x" and 0x80
    // refuses "b/x".
    set.restoreSent(9, {"a/x", "b/x"});
    const auto answer = set.answered(9, {1, 0x80});
    EXPECT_EQ(answer.kind, Kind::Restore);
    EXPECT_THAT(answer.granted, ElementsAre("a/x"));
    EXPECT_THAT(answer.refused, ElementsAre("b/x"));
    EXPECT_EQ(set.topics().size(), 2u);
    EXPECT_EQ(set.qosOf("b/x"), std::optional<std::uint8_t>(1));
    // A SUBACK is matched once. A second one with message id 9 finds nothing and is Unknown.
    EXPECT_EQ(set.answered(9, {1}).kind, Kind::Unknown) << "answered once";
}

// ---- outbox ----------------------------------------------------------------------

TEST(Outbox, KeepsOrderUntilAcknowledgedAndAcrossALoss) {
    // The bounds are 3 messages and 1000 bytes. Three pushes fill the count, so the fourth is
    // refused.
    Outbox box(3, 1000);
    for (const char* p : {"1", "2", "3"}) ASSERT_FALSE(box.push("t", p, 1).err);
    EXPECT_EQ(box.push("t", "4", 1).err.text(), "publish queue full: 3 messages wait for the broker's acknowledgement");

    auto first = box.nextUnsent();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload, "1");
    // Records packet id 11 and byte 100 of the output, where the packet ends.
    box.handedOver(first->seq, 11, 100);
    auto second = box.nextUnsent();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->payload, "2");
    box.handedOver(second->seq, 12, 200);

    EXPECT_TRUE(box.acknowledged(11));
    EXPECT_FALSE(box.acknowledged(11)) << "acknowledged once";
    // 0 was never handed over, so it acknowledges nothing.
    EXPECT_FALSE(box.acknowledged(0));
    EXPECT_EQ(box.size(), 2u);

    // A loss: the unacknowledged one goes out again, before the newer one.
    box.connectionLost();
    std::vector<std::string> resent;
    // The resent packets get the new packet ids 20 and 21.
    int mid = 20;
    while (auto p = box.nextUnsent()) {
        resent.push_back(p->payload);
        box.handedOver(p->seq, mid, 100 * mid);
        ++mid;
    }
    EXPECT_THAT(resent, ElementsAre("2", "3"));
    EXPECT_FALSE(box.acknowledged(12)) << "the old packet id means nothing after a loss";
}

TEST(Outbox, ByteBoundAndWhatStopFinds) {
    // The size counted is topic plus payload. Here "topic" plus six bytes is 11, more than the
    // 10-byte bound even in an empty box.
    Outbox box(10, 10);
    EXPECT_EQ(box.push("topic", std::string(6, 'x'), 1).err.text(),
              "message of 11 bytes is larger than the publish queue (10 bytes)");
    ASSERT_FALSE(box.push("t", "1234", 1).err);
    // "t1234" holds 5 bytes, and adding 6 more would make 11. "t123" after it makes 9, which fits.
    EXPECT_EQ(box.push("t", "12345", 1).err.text(),
              "publish queue full: 5 bytes wait for the broker's acknowledgement");
    const auto last = box.push("t", "123", 1);
    ASSERT_FALSE(last.err);
    EXPECT_FALSE(box.empty());

    const auto unsent = box.nextUnsent();
    box.remove(unsent->seq);  // the client cannot send it
    EXPECT_EQ(box.nextUnsent()->payload, "123");
    // clear hands back whatever was still waiting, here "123", and empties the box.
    auto left = box.clear();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]->payload, "123");
    EXPECT_TRUE(box.empty());
    // The box is empty again, so 8 bytes fit within the 10-byte bound.
    EXPECT_FALSE(box.push("t", "1234567", 1).err) << "room again";
}

// What ends a publisher's wait: its packet written up to its last byte, or a
// connection lost since it was queued (also one lost before the wait
// began), or its acknowledgement.
TEST(Outbox, PublisherIsDoneOnceItsPacketIsWrittenOrTheConnectionLost) {
    Outbox box(10, 1000);
    const auto pushed = box.push("t", "x", 1);
    ASSERT_FALSE(pushed.err);
    EXPECT_FALSE(box.settled(pushed.value, 0)) << "not sent yet";
    box.handedOver(pushed.value, 3, 50);  // its packet ends at byte 50 of the output
    // The write has reached byte 49, which is short of the packet's end at 50.
    EXPECT_FALSE(box.settled(pushed.value, 49));
    EXPECT_TRUE(box.settled(pushed.value, 50));

    const auto lost = box.push("t", "y", 1);
    ASSERT_FALSE(lost.err);
    // The loss settles every message queued before it, sent or not.
    box.connectionLost();
    EXPECT_TRUE(box.settled(lost.value, 0)) << "lost before it was sent";
    EXPECT_FALSE(box.settled(box.push("t", "z", 1).value, 0)) << "queued after the loss: waits";

    EXPECT_FALSE(box.acknowledged(3)) << "the loss made its packet id meaningless";
    box.clear();
    // After clear the sequence number is unknown, and an unknown one counts as settled.
    EXPECT_TRUE(box.settled(pushed.value, 0)) << "gone";
}

// ---- receive queue ------------------------------------------------------------------

TEST(ReceiveQueue, BoundsNeverWaitAndCloseReturnsTheRest) {
    using zavo::Incoming;
    loop::VirtualClock clock;
    loop::SystemDescriptors fds(clock);
    loop::Loop loop(clock, fds);
    // The bounds are 3 messages and 10 bytes, each message counted as topic plus payload.
    zavo::ReceiveQueue q(loop, 3, 10);
    auto push = [&](std::string topic, std::string payload) {
        Incoming in{std::move(topic), std::move(payload)};
        const bool taken = q.tryPush(in);
        // tryPush moves from its argument only when it accepts the message. A refused message is
        // left whole for the caller.
        EXPECT_EQ(in.topic.empty(), taken) << "moved from only when taken";
        return taken;
    };
    EXPECT_TRUE(push("big", std::string(20, 'x'))) << "an oversized message still goes into an empty queue";
    EXPECT_FALSE(push("a", "b")) << "but nothing fits beside it";
    // loop.run drives pop to its end. An empty optional means nothing was returned.
    auto big = loop.run(q.pop());
    ASSERT_TRUE(big);
    EXPECT_EQ(big->topic, "big");

    EXPECT_TRUE(push("a", "123"));
    EXPECT_TRUE(push("b", "123"));
    // "a123" and "b123" hold 8 bytes, and "c12" would make 11. "c" alone makes 9, and "d" would be
    // a fourth message.
    EXPECT_FALSE(push("c", "12")) << "byte bound";
    EXPECT_TRUE(push("c", ""));
    EXPECT_FALSE(push("d", "")) << "count bound";
    EXPECT_EQ(loop.run(q.pop())->topic, "a");

    // close hands back the messages still queued, oldest first.
    auto left = q.close();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].topic, "b");
    EXPECT_EQ(left[1].topic, "c");
    // After close, pop returns empty at once and pushes are refused.
    EXPECT_FALSE(loop.run(q.pop()));
    EXPECT_FALSE(push("e", ""));
}

// The delivery task waits in pop: a message pushed later, or the close,
// ends the wait at that moment.
TEST(ReceiveQueue, PopWaitsForAMessageOrTheClose) {
    loop::VirtualClock clock;
    loop::SystemDescriptors fds(clock);
    loop::Loop loop(clock, fds);
    zavo::ReceiveQueue q(loop, 3, 10);
    // Runs detached and sleeps 1 s on the virtual clock before it pushes or closes. The loop and
    // the queue live until the end of the test.
    auto later = [](loop::Loop& l, zavo::ReceiveQueue& queue, bool close) -> loop::Task<void> {
        co_await l.sleepFor(1s);
        // The third field marks the message as retained.
        zavo::Incoming in{"late", "", true};
        if (close) {
            (void)queue.close();
        } else {
            EXPECT_TRUE(queue.tryPush(in));
        }
    };
    loop.detach(later(loop, q, false));
    const auto got = loop.run(q.pop());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->topic, "late");
    EXPECT_TRUE(got->retained);
    // Exactly 1 s passed, so pop's wait ended at the moment of the push.
    EXPECT_EQ(clock.elapsed(), 1s);

    loop.detach(later(loop, q, true));
    // A close during the wait ends pop with nothing, at the 2 s mark.
    EXPECT_FALSE(loop.run(q.pop()));
    EXPECT_EQ(clock.elapsed(), 2s);
}

}  // namespace
}  // namespace mp::mqtt
