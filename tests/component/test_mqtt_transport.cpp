// The MQTT transport on the event loop: against the scripted broker on the
// same loop and a virtual clock, where every time checked is exact and no
// test waits, and against a real mosquitto broker started by the test, on
// the steady clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "common/log.h"
#include "loop/clock.h"
#include "loop/descriptors.h"
#include "loop/loop.h"
#include "loop/sync.h"
#include "support/broker.h"
#include "support/broker_net.h"
#include "support/captured_log.h"
#include "support/mqtt_peer.h"
#include "support/scripted_broker.h"
#include "support/threads.h"
#include "zavo/mqtt_transport.h"

namespace mp::zavo {
namespace {

using namespace std::chrono_literals;
using test::Broker;
using test::driveUntil;
using test::MqttPeer;
using test::ScriptedBroker;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---- the two worlds ------------------------------------------------------------

// The client and the scripted broker on one loop, on a virtual clock.
struct VirtualBus {
    loop::VirtualClock clock;
    loop::SystemDescriptors system{clock};
    test::BrokerNet net{system};
    loop::Loop loop{clock, net};
    ScriptedBroker broker{loop, net};

    loop::Duration elapsed() const { return clock.elapsed(); }
    loop::TimePoint at(loop::Duration d) const { return loop::VirtualClock::kStart + d; }
    // Runs the loop up to `d` after the clock's start, and what is ready then.
    void runTo(loop::Duration d) { loop.runUntil(at(d)); }
};

// The client on the steady clock, for a real broker in another process.
struct SteadyLoop {
    loop::SteadyClock clock;
    loop::SystemDescriptors system;
    loop::Loop loop{clock, system};
};

// What the handler saw.
struct Seen {
    std::string topic;
    Address addr;
    ZavoMessage msg;
    std::string payload;
    bool retained = false;
};

class Received {
public:
    MessageHandler handler() {
        return [this](std::string topic, AddressRef addr, EnvelopeRef msg, std::string payload, bool retained) {
            if (onCall) onCall(*msg);
            return record(this, std::move(topic), std::move(addr), std::move(msg), std::move(payload), retained);
        };
    }
    std::size_t count() const { return seen_.size(); }
    const std::vector<Seen>& seen() const { return seen_; }
    bool hasTopic(const std::string& topic) const {
        return std::any_of(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.topic == topic; });
    }

    // Called as the handler is called, before it runs.
    std::function<void(const ZavoMessage&)> onCall;
    // When set, the handler of the message whose value is "0" waits for it.
    loop::Event* gate = nullptr;

private:
    static loop::Task<void> record(Received* self, std::string topic, AddressRef addr, EnvelopeRef msg,
                                   std::string payload, bool retained) {
        if (self->gate && msg->Value == Value(std::string("0"))) {
            (void)co_await self->gate->wait();
        }
        self->seen_.push_back({std::move(topic), *addr, *msg, std::move(payload), retained});
    }
    std::vector<Seen> seen_;
};

std::string envelope(const std::string& type, const std::string& value) {
    return Marshal(NewMessage(type, "zigbee", "string", value, Props{}, std::nullopt, nullptr)).value;
}

// For a real broker: an attempt takes moments, a subscription too.
MqttTransportOptions fastOptions() {
    MqttTransportOptions o;
    o.connectTimeout = 3s;
    o.subscribeTimeout = 3s;
    return o;
}

std::unique_ptr<MqttTransport> transportTo(loop::Loop& loop, const std::string& uri,
                                           const MqttTransportOptions& o = {}) {
    return NewMqttTransport(loop, uri, "zigbee", "", "", true, 1, 1, o);
}

Address eventAddress() {
    Address a;
    a.MsgType = "evt";
    a.ResourceType = "ad";
    a.ResourceName = "zigbee";
    a.ResourceAddress = "1";
    return a;
}
ZavoMessage event(const std::string& value) {
    return NewMessage("evt.n", "zigbee", "string", value, Props{}, std::nullopt, nullptr);
}
std::vector<std::string> values(const std::vector<Seen>& seen) {
    std::vector<std::string> out;
    out.reserve(seen.size());
    for (const auto& s : seen) out.push_back(std::get<std::string>(s.msg.Value));
    return out;
}

// Runs an operation as a task of its own, so that the test can move time
// while it waits.
template <class T>
struct Pending {
    std::optional<T> value;
    loop::Spawned task;
    bool done() const { return value.has_value(); }
};
template <class T>
loop::Task<void> into(loop::Task<T> op, std::optional<T>* out) {
    out->emplace(co_await std::move(op));
}
template <class T>
void begin(loop::Loop& loop, Pending<T>& p, loop::Task<T> op) {
    p.task = loop.spawn(into(std::move(op), &p.value));
}

const std::string kLostLine = "<MqttAd> Connection lost with MQTT broker . Error : The connection was lost.";
const std::string kEstablishedLine = "<MqttAd> Connection established with MQTT broker .";
const std::string kNextAttemptIn = "<MqttAd> Next connection attempt in ";
const std::string kStateTopic = "pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1";
const std::string kAdapterTopic = "pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1";

// ---- connecting --------------------------------------------------------------

// Nobody listens: nine attempts, the retry line after each with n*n, each
// pause exactly n*n seconds on the loop's clock, then the last error.
TEST(TransportStart, NineAttemptsWithSquaredPausesWhenNoBrokerListens) {
    test::CapturedLog logs;
    VirtualBus bus;
    bus.broker.accepting = false;
    auto t = transportTo(bus.loop, bus.broker.uri());
    Pending<Err> start;
    begin(bus.loop, start, t->Start());
    loop::Duration failsAt = 0s;  // attempts fail at once: the n-th at the sum of the pauses before it
    for (int n = 1; n <= 9; ++n) {
        SCOPED_TRACE(n);
        if (failsAt > 0s) bus.loop.runUntil(bus.at(failsAt - 1ms));
        EXPECT_EQ(logs.matching({"retrying after"}).size(), static_cast<std::size_t>(n - 1));
        bus.loop.runUntil(bus.at(failsAt));
        const auto retries = logs.matching({"retrying after"});
        ASSERT_EQ(retries.size(), static_cast<std::size_t>(n));
        EXPECT_TRUE(test::CapturedLog::isLine(
            retries.back(), "INFO",
            "<MqttAd> Connection failed , retrying after " + std::to_string(n * n) + " sec.... "))
            << retries.back();
        failsAt += std::chrono::seconds(n * n);
    }
    EXPECT_FALSE(start.done()) << "the pause follows the last attempt too";
    bus.loop.runUntil(bus.at(285s));
    ASSERT_TRUE(start.done());
    EXPECT_EQ(start.value->text(), "network error: connect to 127.0.0.1:1883: Connection refused");
    EXPECT_EQ(logs.countLine("INFO", "<MqttAd> Connecting to MQTT broker "), 1);
    EXPECT_EQ(logs.countLine("INFO", kEstablishedLine), 0);
    EXPECT_FALSE(t->connected());
}

TEST(TransportStart, BrokerThatComesUpDuringTheRetries) {
    test::CapturedLog logs;
    VirtualBus bus;
    bus.broker.accepting = false;
    auto t = transportTo(bus.loop, bus.broker.uri());
    Pending<Err> start;
    begin(bus.loop, start, t->Start());
    bus.runTo(5s - 1ms);  // two attempts failed, the third is due after 1 + 4 s
    bus.broker.accepting = true;
    ASSERT_TRUE(driveUntil(bus.loop, [&] { return start.done(); }));
    EXPECT_FALSE(*start.value) << "third attempt connects";
    EXPECT_EQ(bus.broker.connects(), std::vector<loop::TimePoint>{bus.at(5s)});
    EXPECT_EQ(logs.matching({"retrying after"}).size(), 2u);
    EXPECT_EQ(logs.countLine("INFO", kEstablishedLine), 1);
    EXPECT_TRUE(t->connected());
    EXPECT_TRUE(t->subscriptions().empty());  // the first connection subscribes nothing
}

// Each attempt waits the built-in 30 s for the CONNACK, then the pause.
TEST(TransportStart, BrokerThatNeverAnswersIsGivenUpAfterTheConnectTimeout) {
    test::CapturedLog logs;
    VirtualBus bus;
    bus.broker.silent = true;
    MqttTransportOptions o;
    o.startFailRetryCount = 3;  // two attempts
    auto t = transportTo(bus.loop, bus.broker.uri(), o);
    const Err err = bus.loop.run(t->Start());
    EXPECT_EQ(err.text(), "no CONNACK within 30 s");
    EXPECT_EQ(bus.broker.connects(), (std::vector<loop::TimePoint>{bus.at(0s), bus.at(31s)}));
    EXPECT_EQ(bus.elapsed(), 30s + 1s + 30s + 4s);
    EXPECT_EQ(logs.matching({"retrying after"}).size(), 2u);
}

TEST(TransportStart, UnusableBrokerUriFailsEveryAttempt) {
    VirtualBus bus;
    for (const char* uri : {"", "127.0.0.1:1883", "ssl://127.0.0.1:1883", "tcp://", "tcp://:1883", "tcp://h:x",
                            "tcp://h:0", "tcp://h:65536", "tcp://h:", "tcp://[::1", "tcp://a:b:1"}) {
        MqttTransportOptions o;
        o.startFailRetryCount = 2;
        auto t = transportTo(bus.loop, uri, o);
        EXPECT_EQ(bus.loop.run(t->Start()).text(), "no servers defined to connect to") << uri;
    }
}

// Every connection starts a clean session: a transport asked for a
// persistent one is made, but refuses to start, before any attempt.
TEST(TransportStart, PersistentSessionIsRefusedByStart) {
    test::CapturedLog logs;
    VirtualBus bus;
    auto t = NewMqttTransport(bus.loop, bus.broker.uri(), "zigbee", "", "", false, 1, 1);
    ASSERT_NE(t, nullptr);
    const Err err = bus.loop.run(t->Start());
    EXPECT_EQ(err.text(), "a persistent session (clean session off) is not supported: every connection starts clean");
    bus.runTo(60s);
    EXPECT_TRUE(bus.broker.connects().empty());
    EXPECT_TRUE(logs.matching({"Connecting to MQTT broker"}).empty());
    EXPECT_FALSE(t->connected());
}

TEST(TransportStart, AcceptedUriForms) {
    Broker broker;
    ASSERT_TRUE(broker.running());
    SteadyLoop steady;
    const std::string port = std::to_string(broker.port());
    for (const std::string& uri :
         {"tcp://127.0.0.1:" + port, "mqtt://127.0.0.1:" + port + "/", "tcp://localhost:" + port}) {
        MqttTransportOptions o = fastOptions();
        o.startFailRetryCount = 2;
        auto t = transportTo(steady.loop, uri, o);
        EXPECT_FALSE(steady.loop.run(t->Start())) << uri;
    }
}

// ---- subscribing and receiving ---------------------------------------------------

TEST(TransportSubscribe, RefusedBeforeStartAndForAnEmptyTopic) {
    test::CapturedLog logs;
    VirtualBus bus;
    auto t = transportTo(bus.loop, bus.broker.uri());
    Err err = bus.loop.run(t->Subscribe("pt:j1/mt:cmd/#"));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "The client is not currently connected.");
    EXPECT_EQ(logs.countLine("ERRO", "<MqttAd> Can't subscribe. Error :The client is not currently connected."), 1);
    EXPECT_EQ(logs.countLine("DEBU", "<MqttAd> Subscribing to topic:pt:j1/mt:cmd/#"), 1);
    EXPECT_EQ(bus.loop.run(t->Subscribe("")).text(), "empty topic");
    EXPECT_EQ(logs.countLine("ERRO", "<MqttAd> Can't subscribe. Error :empty topic"), 1);
    EXPECT_TRUE(t->subscriptions().empty());
}

// Against a real mosquitto: the transport and another client.
class Connected : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker.running());
        t = transportTo(steady.loop, broker.uri(), options());
        ASSERT_FALSE(steady.loop.run(t->Start()));
        t->SetMessageHandler(received.handler());
        ASSERT_TRUE(peer.connect(broker.port()));
    }
    virtual MqttTransportOptions options() { return fastOptions(); }

    bool drive(const std::function<bool()>& done, loop::Duration bound = 10s) {
        return driveUntil(steady.loop, done, bound);
    }
    Err run(loop::Task<Err> op) { return steady.loop.run(std::move(op)); }

    test::CapturedLog logs;
    Broker broker;
    SteadyLoop steady;
    Received received;
    std::unique_ptr<MqttTransport> t;
    MqttPeer peer;
};

// Connected with one setting changed.
template <void (*Change)(MqttTransportOptions&)>
class ConnectedWith : public Connected {
protected:
    MqttTransportOptions options() override {
        MqttTransportOptions o = fastOptions();
        Change(o);
        return o;
    }
};

TEST_F(Connected, SubscribedMessageReachesTheHandler) {
    ASSERT_FALSE(run(t->Subscribe("pt:j1/mt:cmd/#")));
    EXPECT_EQ(logs.countLine("DEBU", "<MqttAd> Subscribing to topic:pt:j1/mt:cmd/#"), 1);
    EXPECT_EQ(t->subscriptions(), (std::map<std::string, std::uint8_t>{{"pt:j1/mt:cmd/#", 1}}));

    const std::string payload = envelope("cmd.state.get", "x");
    ASSERT_TRUE(peer.publish("pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:lamp/ad:7", payload));
    ASSERT_TRUE(drive([&] { return received.count() >= 1; }));
    const Seen s = received.seen()[0];
    EXPECT_EQ(s.topic, "pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:lamp/ad:7");
    EXPECT_EQ(s.addr.ServiceName, "lamp");
    EXPECT_EQ(s.addr.ServiceAddress, "7");
    EXPECT_EQ(s.msg.Type, "cmd.state.get");
    EXPECT_EQ(s.msg.Value, Value(std::string("x")));
    EXPECT_EQ(s.payload, payload);
    EXPECT_FALSE(s.retained);
    EXPECT_EQ(logs.countLine("DEBU", "<MqttAd> New msg from TOPIC: pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:lamp/ad:7"),
              1);

    // Not subscribed: not received.
    ASSERT_TRUE(peer.publish("pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1", payload));
    ASSERT_TRUE(peer.publish(kAdapterTopic, payload));  // a marker after it
    ASSERT_TRUE(drive([&] { return received.count() >= 2; }));
    EXPECT_EQ(received.seen()[1].topic, kAdapterTopic);
}

// A command the broker kept (retained) comes again at every subscription:
// it is handed on marked as such, and a live one is not.
TEST_F(Connected, RetainedMessageIsHandedOnWithItsFlag) {
    ASSERT_TRUE(peer.publish(kAdapterTopic, envelope("cmd.stored", "x"), 1, true));
    ASSERT_FALSE(run(t->Subscribe(kAdapterTopic)));
    ASSERT_TRUE(drive([&] { return received.count() >= 1; }));
    ASSERT_TRUE(peer.publish(kAdapterTopic, envelope("cmd.live", "x")));
    ASSERT_TRUE(drive([&] { return received.count() >= 2; }));
    EXPECT_EQ(received.seen()[0].msg.Type, "cmd.stored");
    EXPECT_TRUE(received.seen()[0].retained);
    EXPECT_EQ(received.seen()[1].msg.Type, "cmd.live");
    EXPECT_FALSE(received.seen()[1].retained);
    ASSERT_TRUE(peer.publish(kAdapterTopic, "", 1, true));  // the broker forgets it
}

TEST_F(Connected, RepeatedSubscriptionReplacesItsEntry) {
    ASSERT_FALSE(run(t->Subscribe("a/b")));
    ASSERT_FALSE(run(t->Subscribe("a/b")));
    EXPECT_EQ(t->subscriptions().size(), 1u);
}

TEST_F(Connected, BadTopicsAndPayloadsFromTheBroker) {
    ASSERT_FALSE(run(t->Subscribe("#")));
    auto queue = NewMessageCh(steady.loop, 10);
    t->RegisterMessageCh("all", queue);

    ASSERT_TRUE(peer.publish("pt:j1//mt:cmd", envelope("a", "b")));
    ASSERT_TRUE(peer.publish(kAdapterTopic, "not json"));
    ASSERT_TRUE(peer.publish(kAdapterTopic, envelope("good", "x")));
    ASSERT_TRUE(drive([&] { return received.count() >= 1 && queue->size() >= 2; }));
    ASSERT_EQ(received.count(), 1u);
    EXPECT_EQ(received.seen()[0].msg.Type, "good");

    EXPECT_EQ(logs.countLine("ERRO", "<MqttAd> Error processing address :Incorrectly formatted address"), 1);
    EXPECT_EQ(logs.countLine("DEBU", "not json"), 1);
    auto payloadErrors = logs.matching({"<MqttAd> Error processing payload :"});
    ASSERT_EQ(payloadErrors.size(), 1u);
    EXPECT_THAT(payloadErrors[0], HasSubstr("parse error"));

    // The undecodable envelope is still routed; the bad address is not.
    auto first = queue->tryPop();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)->Payload->Type, "");
    auto second = queue->tryPop();
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)->Payload->Type, "good");
    EXPECT_FALSE(queue->tryPop());
}

TEST_F(Connected, SlowHandlerKeepsOrderAndDoesNotStallTheConnection) {
    loop::Event gate(steady.loop);  // the first message's handler waits until it is set
    received.gate = &gate;
    ASSERT_FALSE(run(t->Subscribe("pt:j1/mt:cmd/#")));
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(peer.publish(kAdapterTopic, envelope("n", std::to_string(i))));

    // While the handler waits the connection still does its work: a
    // subscription needs the broker's answer read by it.
    ASSERT_FALSE(run(t->Subscribe("pt:j1/mt:evt/#")));
    Address report = eventAddress();
    ASSERT_FALSE(run(t->Publish(report, event("30"))));
    EXPECT_EQ(received.count(), 0u);
    gate.set();

    ASSERT_TRUE(drive([&] { return received.count() >= 31; }));
    auto seen = received.seen();
    for (int i = 0; i <= 30; ++i) EXPECT_EQ(seen[i].msg.Value, Value(std::to_string(i))) << i;
}

TEST_F(Connected, PublishedStateReportReachesAnotherClient) {
    ASSERT_TRUE(peer.subscribe("pt:j1/mt:evt/#", 1));
    Address report = eventAddress();
    auto msg =
        NewMessage("evt.state.report", "zigbee", "string", std::string("STARTING"), Props{}, std::nullopt, nullptr);
    ASSERT_FALSE(run(t->Publish(report, msg)));
    EXPECT_EQ(report.PayloadType, "j1");
    EXPECT_EQ(logs.countLine("DEBU", "<MqttAd> Publishing msg to topic:" + kStateTopic), 1);

    auto got = peer.waitMessage(5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->topic, kStateTopic);
    EXPECT_EQ(got->qos, 1);
    EXPECT_FALSE(got->retain);
    EXPECT_EQ(got->payload, Marshal(msg).value);
}

TEST_F(Connected, PublishFailuresAreReported) {
    Address noLayout;
    noLayout.ResourceType = "device";
    auto msg = NewMessage("evt.x", "zigbee", "string", std::string("v"), Props{}, std::nullopt, nullptr);
    EXPECT_EQ(run(t->Publish(noLayout, msg)).text(), "cannot publish: the address has no topic");

    Address a;
    a.ResourceType = "ad";
    auto nan = NewMessage("evt.x", "zigbee", "float", std::numeric_limits<double>::quiet_NaN(), Props{}, std::nullopt,
                          nullptr);
    EXPECT_THAT(run(t->Publish(a, nan)).text(), HasSubstr("NaN"));
    EXPECT_TRUE(logs.matching({"Publishing msg"}).empty()) << "nothing was handed to the client";

    Address wildcard;
    wildcard.ResourceType = "ad";
    wildcard.ResourceName = "+";  // written bare: no topic to publish on
    EXPECT_EQ(run(t->Publish(wildcard, msg)).text(), "Invalid function arguments provided.");
}

// A payload above the bound (256 KiB) is dropped with one warning naming the
// topic and the size, before it is copied; the agent goes on working.
TEST_F(Connected, PayloadAboveTheLimitIsDroppedWithALineAndLaterOnesArrive) {
    ASSERT_FALSE(run(t->Subscribe(kAdapterTopic)));
    const std::string large = envelope("cmd.large", std::string(300 * 1024, 'x'));
    ASSERT_TRUE(peer.publish(kAdapterTopic, large));
    ASSERT_TRUE(peer.publish(kAdapterTopic, envelope("cmd.small", "x")));
    ASSERT_TRUE(drive([&] { return received.hasTopic(kAdapterTopic); }));
    ASSERT_EQ(received.count(), 1u);
    EXPECT_EQ(received.seen()[0].msg.Type, "cmd.small");
    EXPECT_EQ(logs.countLine("WARN", "<MqttAd> Message too large, dropped from TOPIC: " + kAdapterTopic + " (" +
                                         std::to_string(large.size()) + " bytes, the limit is 262144)"),
              1);
    EXPECT_TRUE(t->connected());
}

// ---- reconnection with a real broker ----------------------------------------------

class Reconnecting : public Connected {};

TEST_F(Reconnecting, SubscriptionsComeBackAfterABrokerRestart) {
    ASSERT_FALSE(run(t->Subscribe(kAdapterTopic)));
    ASSERT_FALSE(run(t->Subscribe("pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/+/+")));
    peer.disconnect();

    broker.kill();
    ASSERT_TRUE(drive([&] { return logs.countLine("ERRO", kLostLine) == 1; }));
    EXPECT_FALSE(t->connected());
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(drive([&] { return logs.countLine("INFO", kEstablishedLine) == 2; }, 15s));

    // The re-subscription is answered after the connection line: publish
    // until the handler sees a message.
    ASSERT_TRUE(peer.connect(broker.port()));
    const std::string payload = envelope("after.restart", "x");
    bool got = false;
    for (int i = 0; i < 50 && !got; ++i) {
        ASSERT_TRUE(peer.publish("pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:lamp/ad:7", payload));
        got = drive([&] { return received.count() >= 1; }, 100ms);
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(received.seen()[0].msg.Type, "after.restart");
    ASSERT_TRUE(peer.publish(kAdapterTopic, payload));
    EXPECT_TRUE(drive([&] { return received.hasTopic(kAdapterTopic); }));

    EXPECT_EQ(logs.matching({"Can't subscribe"}).size(), 0u);
}

// The broker restarted after a second: the agent is back on the bus within
// 2 s of the restart (a refused connection is tried again every second, not
// after a doubling pause), and every command published with mosquitto_pub at
// QoS 1 once its subscriptions are back reaches it; commands published
// while the broker was down fail at the publisher. A clean session cannot
// receive what is published between the restart and the restore of its
// subscriptions: that window is at most the one-second pause, and the test
// prints how many commands fell into it.
TEST_F(Reconnecting, BackOnTheBusWithinTwoSecondsOfABrokerRestart) {
    ASSERT_FALSE(run(t->Subscribe(kAdapterTopic)));
    peer.disconnect();

    // A publisher beside the loop: mosquitto_pub at QoS 1, one numbered
    // command after another, each noted as published once the broker took it.
    std::atomic<bool> stop{false};
    std::mutex noted;
    std::vector<std::pair<int, std::chrono::steady_clock::time_point>> published;  // number, when it was done
    std::thread publisher([&] {
        for (int n = 0; !stop; ++n) {
            const std::string cmd = "mosquitto_pub -p " + std::to_string(broker.port()) + " -q 1 -t '" + kAdapterTopic +
                                    "' -m '" + envelope("cmd.n", std::to_string(n)) + "' 2>/dev/null";
            const int rc = std::system(cmd.c_str());
            if (WIFEXITED(rc) && WEXITSTATUS(rc) == 0) {
                std::lock_guard lock(noted);
                published.emplace_back(n, std::chrono::steady_clock::now());
            }
            std::this_thread::sleep_for(100ms);  // the publisher's own pace
        }
    });

    ASSERT_TRUE(drive([&] { return received.count() >= 3; }));
    broker.kill();
    ASSERT_TRUE(drive([&] { return logs.countLine("ERRO", kLostLine) == 1; }));
    (void)drive([] { return false; }, 1s);  // down for a second
    ASSERT_TRUE(broker.start());
    const auto restarted = std::chrono::steady_clock::now();
    ASSERT_TRUE(drive([&] { return logs.countLine("INFO", kEstablishedLine) == 2; }, 5s));
    const auto backAfter = std::chrono::steady_clock::now() - restarted;
    EXPECT_LE(backAfter, 2s);
    // The restore is answered: from now on every command must arrive.
    const std::size_t beforeRestore = received.count();
    ASSERT_TRUE(drive([&] { return received.count() > beforeRestore; }, 5s));
    const auto restored = std::chrono::steady_clock::now();
    (void)drive([] { return false; }, 2s);
    stop = true;
    publisher.join();
    ASSERT_TRUE(drive([&] {
        std::lock_guard lock(noted);
        return received.count() >= 1 &&
               std::get<std::string>(received.seen().back().msg.Value) == std::to_string(published.back().first);
    }));

    std::set<int> got;
    for (const auto& s : received.seen()) got.insert(std::stoi(std::get<std::string>(s.msg.Value)));
    int inWindow = 0, afterRestore = 0;
    for (const auto& [n, when] : published) {
        if (when < restarted) continue;
        if (when <= restored) {
            inWindow += got.count(n) == 0;
            continue;
        }
        ++afterRestore;
        EXPECT_EQ(got.count(n), 1u) << "command " << n << " published after the restore never arrived";
    }
    EXPECT_GT(afterRestore, 0);
    std::printf("back on the bus %.0f ms after the restart; %d commands published before the restore were lost\n",
                std::chrono::duration<double, std::milli>(backAfter).count(), inWindow);
}

TEST_F(Reconnecting, StopWhileTheBrokerIsDownEndsEveryTask) {
    const std::size_t before = steady.loop.tasks();
    broker.kill();
    ASSERT_TRUE(drive([&] { return logs.countLine("ERRO", kLostLine) == 1; }));
    steady.loop.run(t->Stop());
    EXPECT_FALSE(t->connected());
    EXPECT_EQ(run(t->Subscribe("a")).text(), "The client is not currently connected.");
    steady.loop.run(t->Stop());  // idempotent
    steady.loop.runFor(10ms);
    EXPECT_EQ(steady.loop.tasks(), 0u) << "before the stop: " << before;
}

TEST_F(Reconnecting, PublishWhileTheBrokerIsDownGoesOutInOrderAfterTheRestart) {
    ASSERT_FALSE(run(t->Subscribe("pt:j1/mt:evt/#")));
    broker.kill();
    ASSERT_TRUE(drive([&] { return logs.countLine("ERRO", kLostLine) == 1; }));
    Address a = eventAddress();
    for (const char* v : {"1", "2", "3"}) EXPECT_FALSE(run(t->Publish(a, event(v)))) << v;
    EXPECT_EQ(received.count(), 0u);

    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(drive([&] { return received.count() >= 3; }, 15s));
    EXPECT_THAT(values(received.seen()), ElementsAre("1", "2", "3"));
    EXPECT_TRUE(logs.matching({"Can't publish"}).empty());
}

TEST_F(Reconnecting, PublishWhileAReconnectionWaitsForItsConnackGoesOutOnceConnected) {
    ASSERT_FALSE(run(t->Subscribe("pt:j1/mt:evt/#")));
    broker.kill();
    ASSERT_TRUE(drive([&] { return logs.countLine("ERRO", kLostLine) == 1; }));
    ASSERT_TRUE(broker.start());
    // Attempts made before the broker was paused do not count: the publishes
    // must come while an attempt waits for its CONNACK.
    const int attempts = logs.countLine("DEBU", "<MqttAd> Reconnecting to MQTT broker ");
    broker.pause();  // the next attempt connects over TCP and gets no CONNACK
    ASSERT_TRUE(drive([&] { return logs.countLine("DEBU", "<MqttAd> Reconnecting to MQTT broker ") > attempts; }, 20s));
    Address a = eventAddress();
    for (const char* v : {"1", "2", "3"}) EXPECT_FALSE(run(t->Publish(a, event(v)))) << v;
    broker.resume();

    ASSERT_TRUE(drive([&] { return received.count() >= 3; }, 15s));
    EXPECT_THAT(values(received.seen()), ElementsAre("1", "2", "3"));
    EXPECT_EQ(logs.countLine("INFO", kEstablishedLine), 2);
}

TEST_F(Reconnecting, StopDropsWhatTheBrokerNeverAcknowledgedWithALineEach) {
    broker.kill();
    ASSERT_TRUE(drive([&] { return logs.countLine("ERRO", kLostLine) == 1; }));
    Address a = eventAddress();
    ASSERT_FALSE(run(t->Publish(a, event("1"))));
    ASSERT_FALSE(run(t->Publish(a, event("2"))));
    steady.loop.run(t->Stop());
    EXPECT_EQ(logs.countLine(
                  "WARN", "<MqttAd> Stopped before the broker acknowledged, message dropped for TOPIC: " + kStateTopic),
              2);
    EXPECT_EQ(run(t->Publish(a, event("3"))).text(), "The client is not currently connected.");
}

void smallOutbox(MqttTransportOptions& o) { o.publishQueueDepth = 2; }
using SmallOutbox = ConnectedWith<smallOutbox>;

TEST_F(SmallOutbox, FullOutboxRefusesAndKeepsWhatItHolds) {
    ASSERT_FALSE(run(t->Subscribe("pt:j1/mt:evt/#")));
    broker.kill();
    ASSERT_TRUE(drive([&] { return logs.countLine("ERRO", kLostLine) == 1; }));
    Address a = eventAddress();
    EXPECT_FALSE(run(t->Publish(a, event("1"))));
    EXPECT_FALSE(run(t->Publish(a, event("2"))));
    EXPECT_EQ(run(t->Publish(a, event("3"))).text(),
              "publish queue full: 2 messages wait for the broker's acknowledgement");

    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(drive([&] { return received.count() >= 2; }, 15s));
    // Room again once the broker has acknowledged them.
    Err err;
    ASSERT_TRUE(drive([&] {
        err = run(t->Publish(a, event("4")));
        return !err;
    }));
    ASSERT_TRUE(drive([&] { return received.count() >= 3; }));
    EXPECT_THAT(values(received.seen()), ElementsAre("1", "2", "4"));
}

void shortSubscribeWait(MqttTransportOptions& o) { o.subscribeTimeout = 500ms; }
using Stalling = ConnectedWith<shortSubscribeWait>;

TEST_F(Stalling, LateSubscriptionAcknowledgementKeepsTheTopicThroughARestart) {
    broker.pause();
    EXPECT_EQ(run(t->Subscribe(kAdapterTopic)).text(), "no subscription acknowledgement within 0.5 s");
    EXPECT_EQ(logs.countLine("ERRO", "<MqttAd> Can't subscribe. Error :no subscription acknowledgement within 0.5 s"),
              1);
    EXPECT_EQ(t->subscriptions(), (std::map<std::string, std::uint8_t>{{kAdapterTopic, 1}}));
    broker.resume();
    ASSERT_TRUE(drive([&] {
        return logs.countLine("INFO", "<MqttAd> Late subscription acknowledgement, topic kept:" + kAdapterTopic) == 1;
    }));
    ASSERT_TRUE(peer.publish(kAdapterTopic, envelope("before.restart", "x")));
    ASSERT_TRUE(drive([&] { return received.count() >= 1; }));

    peer.disconnect();
    broker.kill();
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(drive([&] { return logs.countLine("INFO", kEstablishedLine) == 2; }, 15s));
    ASSERT_TRUE(peer.connect(broker.port()));
    // The re-subscription is answered after the connection line: publish
    // until the handler sees the command.
    bool got = false;
    for (int i = 0; i < 50 && !got; ++i) {
        ASSERT_TRUE(peer.publish(kAdapterTopic, envelope("after.restart", "x")));
        got = drive([&] { return received.count() >= 2; }, 100ms);
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(received.seen()[1].msg.Type, "after.restart");
    EXPECT_EQ(t->subscriptions(), (std::map<std::string, std::uint8_t>{{kAdapterTopic, 1}}));
}

// ---- keep-alive ------------------------------------------------------------------

int linesContaining(const std::string& path, const std::string& part) {
    std::ifstream in(path);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
    return n;
}

// Against mosquitto, on a short keep-alive (2 s, so the PINGREQ comes a
// second after the last packet): an idle connection is kept by PINGREQ; a
// broker that stalls is left once a PINGREQ stays unanswered for the ping
// time-out, and the reconnection follows once it answers again.
TEST(KeepAliveWithMosquitto, IdleConnectionIsKeptAliveAndAStalledBrokerIsLeft) {
    test::CapturedLog logs;
    Broker broker;
    ASSERT_TRUE(broker.running());
    SteadyLoop steady;
    MqttTransportOptions o = fastOptions();
    o.keepAlive = 2s;
    o.pingTimeout = 1s;
    auto t = transportTo(steady.loop, broker.uri(), o);
    ASSERT_FALSE(steady.loop.run(t->Start()));
    auto brokerSaw = [&](const std::string& part, int n) {
        return driveUntil(
            steady.loop, [&] { return linesContaining(broker.logPath(), part) >= n; }, 10s);
    };
    ASSERT_TRUE(brokerSaw("Received PINGREQ from zigbee", 2));
    ASSERT_TRUE(brokerSaw("Sending PINGRESP to zigbee", 2));
    EXPECT_TRUE(t->connected());

    broker.pause();
    const auto stalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(driveUntil(
        steady.loop, [&] { return !logs.matching({"Connection lost"}).empty(); }, 10s));
    // At most a second until the next PINGREQ, then the ping time-out.
    EXPECT_GE(std::chrono::steady_clock::now() - stalled, 1s) << "left before the ping time-out had passed";
    EXPECT_EQ(logs.countLine("ERRO", "<MqttAd> Connection lost with MQTT broker . Error : no PINGRESP within 1 s"), 1);
    broker.resume();
    ASSERT_TRUE(driveUntil(
        steady.loop, [&] { return logs.countLine("INFO", kEstablishedLine) == 2; }, 15s));
}

// An idle connection: each PINGREQ goes out a second before the keep-alive
// period ends, 29 s after the older of the client's last packet and the
// broker's, and never at or after the 30 s the client announced.
TEST(KeepAlive, PingGoesOutASecondBeforeThePeriodEnds) {
    VirtualBus bus;
    auto t = transportTo(bus.loop, bus.broker.uri());
    ASSERT_FALSE(bus.loop.run(t->Start()));  // CONNECT and CONNACK at 0 s
    bus.runTo(29s - 1ms);
    EXPECT_TRUE(bus.broker.pings().empty());
    bus.runTo(29s);
    EXPECT_EQ(bus.broker.pings(), std::vector<loop::TimePoint>{bus.at(29s)});
    // PINGREQ and PINGRESP at 29 s: the next one 29 s later, and so on.
    bus.runTo(3 * 29s);
    EXPECT_EQ(bus.broker.pings(), (std::vector<loop::TimePoint>{bus.at(29s), bus.at(58s), bus.at(87s)}));
    EXPECT_TRUE(t->connected());
}

// The keep-alive counts from the last packet either way: the client's own
// acknowledgement of a command is one, so the PINGREQ follows it a period
// (less the second ahead) later, not two (a broker may drop a client after
// one and a half).
TEST(KeepAlive, PingFollowsTheAcknowledgementOfACommandByOnePeriod) {
    test::CapturedLog logs;
    VirtualBus bus;
    Received received;
    auto t = transportTo(bus.loop, bus.broker.uri());
    ASSERT_FALSE(bus.loop.run(t->Start()));
    t->SetMessageHandler(received.handler());
    ASSERT_FALSE(bus.loop.run(t->Subscribe("pt:j1/mt:cmd/#")));

    bus.runTo(1s);
    bus.broker.publish(kAdapterTopic, envelope("cmd.ping", "x"), 1, 9);
    bus.loop.runReady();
    EXPECT_THAT(bus.broker.answers(), ElementsAre("PUBACK 9"));
    EXPECT_EQ(received.count(), 1u);

    bus.runTo(1s + 29s - 1ms);
    EXPECT_TRUE(bus.broker.pings().empty()) << "a PINGREQ before a period had passed since the acknowledgement";
    bus.runTo(1s + 29s);
    EXPECT_EQ(bus.broker.pings(), std::vector<loop::TimePoint>{bus.at(30s)});
    EXPECT_TRUE(t->connected());
}

// A broker that never answers PINGREQ: the connection is given up the ping
// time-out after the PINGREQ, its socket closed at once, and the
// reconnection follows after the shortest pause.
TEST(KeepAlive, UnansweredPingGivesTheConnectionUpAfterThePingTimeout) {
    test::CapturedLog logs;
    VirtualBus bus;
    bus.broker.answerPings = false;
    auto t = transportTo(bus.loop, bus.broker.uri());
    ASSERT_FALSE(bus.loop.run(t->Start()));

    bus.runTo(29s + 10s - 1ms);
    EXPECT_EQ(bus.broker.pings(), std::vector<loop::TimePoint>{bus.at(29s)});
    EXPECT_TRUE(logs.matching({"Connection lost"}).empty());
    EXPECT_TRUE(bus.broker.closes().empty());

    bus.runTo(39s);
    EXPECT_EQ(logs.countLine("ERRO", "<MqttAd> Connection lost with MQTT broker . Error : no PINGRESP within 10 s"), 1);
    EXPECT_EQ(bus.broker.closes(), std::vector<loop::TimePoint>{bus.at(39s)})
        << "the socket is closed at once, not at the next attempt";
    EXPECT_EQ(logs.countLine("DEBU", kNextAttemptIn + "1 s"), 1);
    bus.runTo(40s);
    EXPECT_EQ(bus.broker.connects(), (std::vector<loop::TimePoint>{bus.at(0s), bus.at(40s)}));
    EXPECT_EQ(logs.countLine("INFO", kEstablishedLine), 2);
}

// ---- what the scripted broker can be made to do ------------------------------------

TEST(ScriptedAnswers, RefusedConnectionFailsTheAttempt) {
    test::CapturedLog logs;
    VirtualBus bus;
    bus.broker.connackCode = 5;
    MqttTransportOptions o;
    o.startFailRetryCount = 3;
    auto t = transportTo(bus.loop, bus.broker.uri(), o);
    const Err err = bus.loop.run(t->Start());
    EXPECT_EQ(err.text(), "connection refused: Connection Refused: not authorised.");
    EXPECT_EQ(bus.elapsed(), 5s);
    EXPECT_EQ(logs.matching({"retrying after"}).size(), 2u);
    EXPECT_EQ(logs.countLine("INFO", kEstablishedLine), 0);
}

// In the automatic reconnection, each failed attempt is logged at info with
// why it failed, and the pause before the next one follows the reason: a
// broker that is down (TCP refused) is tried again every second; a broker
// that refuses us, stays silent, breaks the protocol or closes at once is
// tried after the doubling pause. A protocol fault is named as such, never
// as a network error.
TEST(ScriptedAnswers, ReconnectionFailuresAreNamedAndChooseThePause) {
    const struct {
        const char* name;
        void (*failWith)(ScriptedBroker&);
        std::string why;                       // the info line's reason
        std::vector<loop::Duration> attempts;  // when the first attempts after the loss at 100 s begin
    } cases[] = {
        {"broker down",
         [](ScriptedBroker& b) { b.accepting = false; },
         "network error: connect to 127.0.0.1:1883: Connection refused",
         {101s, 102s, 103s, 104s}},
        {"CONNACK refused",
         [](ScriptedBroker& b) { b.connackCode = 3; },
         "refused by the broker with code 3: Connection Refused: broker unavailable.",
         {101s, 103s, 107s, 115s}},
        {"no CONNACK",
         [](ScriptedBroker& b) { b.silent = true; },
         "no CONNACK within 30 s",
         {101s, 101s + 30s + 2s, 101s + 30s + 2s + 30s + 4s}},
        {"no TCP connection",
         [](ScriptedBroker& b) { b.unreachable = true; },
         "network error: connect to 127.0.0.1:1883: no TCP connection within 30 s",
         {101s, 101s + 30s + 2s, 101s + 30s + 2s + 30s + 4s}},
        {"protocol fault",
         [](ScriptedBroker& b) {
             b.connackBytes = {0x20, 0x02, 0x02, 0x00};
         },
         "protocol error: malformed CONNACK: reserved acknowledge flags set",
         {101s, 103s, 107s}},
        {"closed at once",
         [](ScriptedBroker& b) { b.closeAtConnect = true; },
         "network error: 127.0.0.1:1883: The connection was lost.",
         {101s, 103s, 107s}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::CapturedLog logs;
        VirtualBus bus;
        // Attempts are counted where the client makes them: each new socket.
        std::vector<loop::TimePoint> attempts;
        bus.net.onSocket = [&] { attempts.push_back(bus.loop.now()); };
        auto t = transportTo(bus.loop, bus.broker.uri());
        ASSERT_FALSE(bus.loop.run(t->Start()));
        bus.runTo(100s - 1ms);  // a connection that held: the first pause is the shortest
        attempts.clear();
        c.failWith(bus.broker);
        bus.runTo(100s);
        bus.broker.dropClient();
        bus.runTo(c.attempts.back() + 1ms);
        std::vector<loop::TimePoint> expected;
        for (auto d : c.attempts) expected.push_back(bus.at(d));
        EXPECT_EQ(attempts, expected);
        const auto failed = logs.matching({"Reconnection failed"});
        ASSERT_GE(failed.size(), c.attempts.size() - 1);
        EXPECT_TRUE(test::CapturedLog::isLine(failed[0], "INFO", "<MqttAd> Reconnection failed : " + c.why))
            << failed[0];
        EXPECT_TRUE(logs.matching({"network error: 127.0.0.1:1883: protocol error"}).empty());
    }
}

TEST(ScriptedAnswers, RefusedSubscriptionIsReportedWithItsTopicAndNotRecorded) {
    test::CapturedLog logs;
    VirtualBus bus;
    bus.broker.refuseTopicsWithB = true;
    auto t = transportTo(bus.loop, bus.broker.uri());
    ASSERT_FALSE(bus.loop.run(t->Start()));
    ASSERT_FALSE(bus.loop.run(t->Subscribe("a/x")));
    EXPECT_EQ(bus.loop.run(t->Subscribe("b/x")).text(), "subscription refused by the broker for b/x");
    EXPECT_EQ(logs.countLine("ERRO", "<MqttAd> Can't subscribe. Error :subscription refused by the broker for b/x"), 1);
    EXPECT_EQ(t->subscriptions(), (std::map<std::string, std::uint8_t>{{"a/x", 1}}));
}

TEST(ScriptedAnswers, LateAnswersKeepGrantedTopicsAndRemoveRefusedOnes) {
    test::CapturedLog logs;
    VirtualBus bus;
    bus.broker.refuseTopicsWithB = true;
    bus.broker.holdSubacks = true;
    MqttTransportOptions o;
    o.subscribeTimeout = 200ms;
    auto t = transportTo(bus.loop, bus.broker.uri(), o);
    ASSERT_FALSE(bus.loop.run(t->Start()));
    EXPECT_EQ(bus.loop.run(t->Subscribe("a/x")).text(), "no subscription acknowledgement within 0.2 s");
    EXPECT_EQ(bus.elapsed(), 200ms);
    EXPECT_EQ(bus.loop.run(t->Subscribe("b/x")).text(), "no subscription acknowledgement within 0.2 s");
    EXPECT_EQ(t->subscriptions().size(), 2u) << "both wait for their answer";

    bus.broker.releaseSubacks();
    bus.loop.runReady();
    EXPECT_EQ(logs.countLine("ERRO", "<MqttAd> Late subscription refused by the broker, topic removed:b/x"), 1);
    EXPECT_EQ(logs.countLine("INFO", "<MqttAd> Late subscription acknowledgement, topic kept:a/x"), 1);
    EXPECT_EQ(t->subscriptions(), (std::map<std::string, std::uint8_t>{{"a/x", 1}}));

    bus.broker.holdSubacks = false;
    bus.broker.dropClient();
    bus.loop.runFor(2s);
    ASSERT_EQ(bus.broker.requests().size(), 3u);
    EXPECT_THAT(bus.broker.requests()[2], ElementsAre("a/x")) << "the reconnection restores exactly the set";
}

TEST(ScriptedAnswers, EveryReconnectionResubscribesAllTopicsInOneRequest) {
    test::CapturedLog logs;
    VirtualBus bus;
    auto t = transportTo(bus.loop, bus.broker.uri());
    ASSERT_FALSE(bus.loop.run(t->Start()));
    ASSERT_FALSE(bus.loop.run(t->Subscribe("a/x")));
    ASSERT_FALSE(bus.loop.run(t->Subscribe("b/x")));
    EXPECT_EQ(bus.broker.requests().size(), 2u) << "the first connection subscribed nothing";

    // The second connection did not hold: its loss is followed by 2 s.
    for (const loop::Duration pause : {1s, 2s}) {
        bus.broker.dropClient();
        bus.loop.runFor(pause);
    }
    const auto& requests = bus.broker.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_THAT(requests[0], ElementsAre("a/x"));
    EXPECT_THAT(requests[1], ElementsAre("b/x"));
    EXPECT_THAT(requests[2], ElementsAre("a/x", "b/x"));
    EXPECT_THAT(requests[3], ElementsAre("a/x", "b/x"));
    EXPECT_EQ(logs.countLine("INFO", kEstablishedLine), 3);
    EXPECT_TRUE(logs.matching({"Can't subscribe"}).empty());
    EXPECT_EQ(t->subscriptions().size(), 2u);
}

// The restore after a reconnection refused a topic: the line names it, and
// the topic is asked for again on the same connection after a pause (1 s,
// then 2 s ...) until the broker grants it; the agent is not left connected
// and deaf to it until the next loss.
TEST(ScriptedAnswers, RefusedRestoreIsNamedAndAskedForAgainOnTheSameConnection) {
    test::CapturedLog logs;
    VirtualBus bus;
    Received received;
    auto t = transportTo(bus.loop, bus.broker.uri());
    ASSERT_FALSE(bus.loop.run(t->Start()));
    t->SetMessageHandler(received.handler());
    ASSERT_FALSE(bus.loop.run(t->Subscribe("a/x")));
    ASSERT_FALSE(bus.loop.run(t->Subscribe("pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1")));
    ASSERT_FALSE(bus.loop.run(t->Subscribe("b/x")));

    bus.broker.refuseTopicsWithB = true;
    bus.runTo(100s);
    bus.broker.dropClient();
    bus.runTo(101s);  // reconnected after the shortest pause
    ASSERT_EQ(bus.broker.connects().size(), 2u);
    const std::string refusedLine = "Can't subscribe. Error :subscription refused by the broker for b/x";
    EXPECT_EQ(logs.countLine("ERRO", refusedLine), 1);
    EXPECT_THAT(bus.broker.requests().back(), ElementsAre("a/x", "b/x", "pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1"));

    bus.runTo(102s - 1ms);
    EXPECT_EQ(bus.broker.requests().size(), 4u);
    bus.runTo(102s);  // asked for again, refused again
    ASSERT_EQ(bus.broker.requests().size(), 5u);
    EXPECT_THAT(bus.broker.requests().back(), ElementsAre("b/x"));
    EXPECT_EQ(logs.countLine("ERRO", refusedLine), 2);

    bus.broker.refuseTopicsWithB = false;
    bus.runTo(104s - 1ms);
    EXPECT_EQ(bus.broker.requests().size(), 5u) << "the second pause is longer";
    bus.runTo(104s);
    ASSERT_EQ(bus.broker.requests().size(), 6u);
    EXPECT_THAT(bus.broker.requests().back(), ElementsAre("b/x"));
    bus.runTo(200s);
    EXPECT_EQ(bus.broker.requests().size(), 6u) << "granted: nothing more";
    EXPECT_EQ(logs.countLine("ERRO", refusedLine), 2);
    EXPECT_EQ(bus.broker.connects().size(), 2u) << "all on the same connection";
    EXPECT_EQ(t->subscriptions().size(), 3u);
}

// Once started, a subscription is an intent that survives a drop: asked for
// while the connection is down, the topic is recorded, and the restore after
// the reconnection subscribes every recorded topic.
TEST(ScriptedAnswers, SubscribeDuringADropIsRestoredWithTheOthers) {
    test::CapturedLog logs;
    VirtualBus bus;
    bus.broker.dropAtSubscribe = 1;  // the first SUBSCRIBE ends the connection; then the server accepts
    auto t = transportTo(bus.loop, bus.broker.uri());
    ASSERT_FALSE(bus.loop.run(t->Start()));
    EXPECT_EQ(bus.loop.run(t->Subscribe("a/x")).text(), "connection lost before the subscription was acknowledged");
    ASSERT_FALSE(t->connected());
    const auto lostAt = bus.loop.now();
    EXPECT_EQ(bus.loop.run(t->Subscribe("b/x")).text(),
              "not connected; the topic is subscribed after the reconnection");
    EXPECT_EQ(logs.countLine("ERRO",
                             "<MqttAd> Can't subscribe. Error :not connected; the topic is subscribed after the "
                             "reconnection"),
              1);
    EXPECT_EQ(t->subscriptions(), (std::map<std::string, std::uint8_t>{{"a/x", 1}, {"b/x", 1}}));

    EXPECT_EQ(logs.countLine("DEBU", kNextAttemptIn + "1 s"), 1);
    bus.loop.runUntil(lostAt + 1s);
    ASSERT_EQ(bus.broker.requests().size(), 2u);
    EXPECT_THAT(bus.broker.requests()[1], ElementsAre("a/x", "b/x")) << "the restore subscribes both";
    EXPECT_EQ(logs.countLine("INFO", kEstablishedLine), 2);
    EXPECT_TRUE(logs.matching({"Can't subscribe. Error :subscription refused"}).empty());
}

// A broker's refusal of a topic granted earlier does not undo the grant: the
// topic stays in the set and every reconnection restores it.
TEST(ScriptedAnswers, RefusedResubscriptionKeepsTheEarlierGrant) {
    test::CapturedLog logs;
    VirtualBus bus;
    auto t = transportTo(bus.loop, bus.broker.uri());
    ASSERT_FALSE(bus.loop.run(t->Start()));
    ASSERT_FALSE(bus.loop.run(t->Subscribe("b/x")));
    bus.broker.refuseTopicsWithB = true;
    EXPECT_EQ(bus.loop.run(t->Subscribe("b/x")).text(), "subscription refused by the broker for b/x");
    EXPECT_EQ(t->subscriptions(), (std::map<std::string, std::uint8_t>{{"b/x", 1}}));

    bus.broker.refuseTopicsWithB = false;
    bus.broker.dropClient();
    bus.loop.runFor(1s);
    ASSERT_EQ(bus.broker.requests().size(), 3u);
    EXPECT_THAT(bus.broker.requests()[2], ElementsAre("b/x"));
}

// A broker that drops the client right after each CONNACK: the pauses
// between the connections are 1, 2, 4 ... s, up to the longest pause; only a
// connection that stayed up a keep-alive period starts them again from the
// shortest.
TEST(ScriptedAnswers, BackOffSurvivesABrokerThatDropsRightAfterTheConnack) {
    test::CapturedLog logs;
    VirtualBus bus;
    MqttTransportOptions o;
    o.reconnectDelayMax = 8s;
    auto t = transportTo(bus.loop, bus.broker.uri(), o);
    bus.broker.dropAfterConnack = true;
    ASSERT_FALSE(bus.loop.run(t->Start()));

    const loop::Duration pauses[] = {1s, 2s, 4s, 8s, 8s};
    loop::Duration at = 0s;
    for (std::size_t i = 0; i < std::size(pauses); ++i) {
        SCOPED_TRACE(i);
        at += pauses[i];
        bus.runTo(at - 1ms);
        EXPECT_EQ(bus.broker.connects().size(), i + 1) << "an attempt before the pause was over";
        if (i + 1 == std::size(pauses)) bus.broker.dropAfterConnack = false;
        bus.runTo(at);
        ASSERT_EQ(bus.broker.connects().size(), i + 2);
        EXPECT_EQ(bus.broker.connects().back(), bus.at(at));
    }
    // The connection now holds; once it has stayed up a keep-alive period a
    // loss is followed by the shortest pause again.
    EXPECT_EQ(logs.countLine("INFO", kEstablishedLine), static_cast<int>(std::size(pauses)) + 1);
    bus.runTo(at + 30s);
    bus.broker.dropClient();
    bus.runTo(at + 31s);
    EXPECT_EQ(bus.broker.connects().back(), bus.at(at + 31s)) << "a connection that held resets the pause";
}

// A connection the agent declares lost is closed at once: the broker sees
// the close while the reconnection pause has not even begun to run.
TEST(ScriptedAnswers, ProtocolErrorsEndTheConnectionAtOnceWithTheirCause) {
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string error;
    } cases[] = {
        {"malformed PUBACK",
         {0x40, 0x03, 0x00, 0x01, 0x00},
         "protocol error: malformed PUBACK: remaining length 3, expected 2"},
        {"oversized SUBACK",
         {0x90, 0xE0, 0xA7, 0x12},
         "protocol error: oversized SUBACK: 300000 bytes, the bound is 65536"},
        {"SUBSCRIBE from the broker",
         {0x82, 0x00},
         "protocol error: unexpected SUBSCRIBE from the broker (0 bytes): only a client sends it"},
        {"remaining length of 5 bytes",
         {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
         "protocol error: malformed PUBLISH: remaining length longer than 4 bytes"},
        {"PUBLISH with QoS 3", {0x36, 0x03, 0x00, 0x01, 'a'}, "protocol error: malformed PUBLISH: QoS 3"},
        {"second CONNACK", {0x20, 0x02, 0x00, 0x00}, "protocol error: unexpected CONNACK on an established connection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::CapturedLog logs;
        VirtualBus bus;
        auto t = transportTo(bus.loop, bus.broker.uri());
        ASSERT_FALSE(bus.loop.run(t->Start()));
        bus.runTo(5s);
        bus.broker.sendRaw(c.bytes);
        bus.loop.runReady();
        EXPECT_EQ(logs.countLine("ERRO", "<MqttAd> Connection lost with MQTT broker . Error : " + c.error), 1)
            << (logs.matching({"Connection lost"}).empty() ? "" : logs.matching({"Connection lost"})[0]);
        EXPECT_EQ(bus.broker.closes(), std::vector<loop::TimePoint>{bus.at(5s)})
            << "the socket stays open through the pause";
        EXPECT_EQ(bus.broker.connects().size(), 1u);
    }
}

// A broker that floods the agent with oversized messages: the connection
// task reads in bounded slices and writes between them, so a publication
// made while the flood goes on reaches the broker while the flood goes on.
TEST(ScriptedAnswers, FloodDoesNotHoldUpAPublication) {
    test::CapturedLog logs;
    VirtualBus bus;
    auto t = transportTo(bus.loop, bus.broker.uri());
    ASSERT_FALSE(bus.loop.run(t->Start()));
    // At the third flood packet (2 MiB written) the agent publishes.
    std::optional<Err> published;
    Address a = eventAddress();
    bus.broker.onFloodPacket = [&](std::size_t packet) {
        if (packet == 3) bus.loop.detach(into(t->Publish(a, event("during")), &published));
    };
    constexpr std::size_t kPackets = 32;
    bus.broker.startFlood(kPackets);
    bus.loop.runReady();
    const std::string floodLine = "<MqttAd> Message too large, dropped from TOPIC: flood (" +
                                  std::to_string(ScriptedBroker::kFloodPayload) + " bytes, the limit is 262144)";
    EXPECT_EQ(logs.countLine("WARN", floodLine), static_cast<int>(kPackets)) << "the whole flood was read";
    ASSERT_EQ(published, std::optional<Err>(Err{}));
    ASSERT_EQ(bus.broker.publications(), std::vector<std::string>{kStateTopic});
    EXPECT_LT(bus.broker.floodBytesAtPublications()[0], 8 * ScriptedBroker::kFloodPayload)
        << "the publication waited for the flood";
    EXPECT_EQ(bus.loop.run(t->Drain(10s)), 0u) << "acknowledged";
    EXPECT_TRUE(t->connected());
    EXPECT_EQ(bus.elapsed(), 0s) << "all of it without a moment of the clock";
}

// A broker that closes in the middle of a packet: the line says where.
TEST(ScriptedAnswers, BrokerClosingMidPacketIsNamed) {
    test::CapturedLog logs;
    VirtualBus bus;
    auto t = transportTo(bus.loop, bus.broker.uri());
    ASSERT_FALSE(bus.loop.run(t->Start()));
    bus.broker.sendRaw({0x30, 0x0A, 0x00, 0x03, 'a', '/', 'b'});  // 7 of 12 bytes
    bus.loop.runReady();
    bus.broker.dropClient();
    bus.loop.runReady();
    EXPECT_EQ(logs.countLine("ERRO",
                             "<MqttAd> Connection lost with MQTT broker . Error : the broker closed the connection "
                             "in the middle of a PUBLISH packet (7 of 12 bytes)"),
              1);
    EXPECT_TRUE(logs.matching({"Success"}).empty());
}

// Messages above the bound, whatever their QoS and whatever waits for an
// answer meanwhile, are each acknowledged and reported with their own topic
// and size; what comes after them arrives.
TEST(ScriptedAnswers, OversizedMessagesAreAcknowledgedAndNamedWhilePubrelIsPending) {
    test::CapturedLog logs;
    VirtualBus bus;
    bus.broker.holdPubrel = true;
    Received received;
    auto t = transportTo(bus.loop, bus.broker.uri());
    ASSERT_FALSE(bus.loop.run(t->Start()));
    t->SetMessageHandler(received.handler());
    ASSERT_FALSE(bus.loop.run(t->Subscribe("#")));

    const std::string big(300 * 1024, 'x');
    bus.broker.publish("big/two", big, 2, 1);
    bus.broker.publish("big/two", big, 2, 1, true);  // sent again before its PUBREL: not reported twice
    bus.broker.publish("big/one", big + "y", 1, 2);
    bus.broker.publish("big/zero", big + "yy", 0);
    bus.broker.publish("small/two", envelope("cmd.two", "x"), 2, 3);
    bus.broker.publish("small/two", envelope("cmd.two", "x"), 2, 3, true);  // a copy: not delivered twice
    bus.broker.publish(kAdapterTopic, envelope("cmd.after", "x"), 1, 4);
    ASSERT_TRUE(driveUntil(bus.loop, [&] { return bus.broker.answers().size() >= 6; }));
    EXPECT_THAT(bus.broker.answers(),
                ElementsAre("PUBREC 1", "PUBREC 1", "PUBACK 2", "PUBREC 3", "PUBREC 3", "PUBACK 4"));
    ASSERT_TRUE(driveUntil(bus.loop, [&] { return received.hasTopic(kAdapterTopic); }));
    bus.broker.releasePubrel(1);
    bus.broker.releasePubrel(3);
    ASSERT_TRUE(driveUntil(bus.loop, [&] { return bus.broker.answers().size() >= 8; }));
    EXPECT_THAT(bus.broker.answers(), ::testing::IsSupersetOf({"PUBCOMP 1", "PUBCOMP 3"}));

    const auto tooLarge = [&](const std::string& topic, std::size_t size) {
        return logs.countLine("WARN", "<MqttAd> Message too large, dropped from TOPIC: " + topic + " (" +
                                          std::to_string(size) + " bytes, the limit is 262144)");
    };
    EXPECT_EQ(tooLarge("big/two", big.size()), 1);
    EXPECT_EQ(tooLarge("big/one", big.size() + 1), 1);
    EXPECT_EQ(tooLarge("big/zero", big.size() + 2), 1);
    EXPECT_TRUE(logs.matching({"Error processing payload"}).empty());
    ASSERT_EQ(received.count(), 1u) << "small/two has no valid address, the rest are dropped";
    EXPECT_EQ(received.seen()[0].msg.Type, "cmd.after");
    EXPECT_EQ(logs.countLine("DEBU", "<MqttAd> New msg from TOPIC: small/two"), 1);
    EXPECT_TRUE(t->connected());
}

// The broker's retain flag reaches the handler and every named queue.
TEST(ScriptedAnswers, RetainFlagReachesTheHandlerAndTheNamedQueues) {
    VirtualBus bus;
    Received received;
    auto t = transportTo(bus.loop, bus.broker.uri());
    ASSERT_FALSE(bus.loop.run(t->Start()));
    t->SetMessageHandler(received.handler());
    auto queue = NewMessageCh(bus.loop);
    t->RegisterMessageCh("q", queue);
    ASSERT_FALSE(bus.loop.run(t->Subscribe("pt:j1/mt:cmd/#")));
    bus.broker.publish(kAdapterTopic, envelope("cmd.stored", "x"), 1, 5, false, true);
    bus.broker.publish(kAdapterTopic, envelope("cmd.live", "x"), 1, 6);
    bus.loop.runReady();
    ASSERT_EQ(received.count(), 2u);
    EXPECT_TRUE(received.seen()[0].retained);
    EXPECT_FALSE(received.seen()[1].retained);
    auto stored = queue->tryPop();
    auto live = queue->tryPop();
    ASSERT_TRUE(stored && live);
    EXPECT_TRUE((*stored)->Retained);
    EXPECT_FALSE((*live)->Retained);
}

TEST(ScriptedAnswers, HandlerMayDestroyItsTransport) {
    VirtualBus bus;
    auto t = transportTo(bus.loop, bus.broker.uri());
    ASSERT_FALSE(bus.loop.run(t->Start()));
    ASSERT_FALSE(bus.loop.run(t->Subscribe("pt:j1/mt:cmd/#")));
    bool done = false;
    auto destroyer = [](std::unique_ptr<MqttTransport>* transport, bool* flag) -> loop::Task<void> {
        transport->reset();
        *flag = true;
        co_return;
    };
    t->SetMessageHandler([&](std::string, AddressRef, EnvelopeRef, std::string, bool) { return destroyer(&t, &done); });
    bus.broker.publish(kAdapterTopic, envelope("bye", "x"), 1, 1);
    bus.broker.publish(kAdapterTopic, envelope("after", "x"), 1, 2);
    bus.loop.runFor(1s);
    EXPECT_TRUE(done);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(bus.loop.tasks(), 0u) << "nothing of the transport runs on";
}

// The transport is tasks on the caller's loop: it starts no thread at all.
TEST(TransportStop, TheTransportStartsNoThreadAndLeavesNoTask) {
    Broker broker;
    ASSERT_TRUE(broker.running());
    SteadyLoop steady;
    const int before = test::threadCount();
    {
        auto t = transportTo(steady.loop, broker.uri(), fastOptions());
        ASSERT_FALSE(steady.loop.run(t->Start()));
        ASSERT_FALSE(steady.loop.run(t->Subscribe("x/y")));
        EXPECT_EQ(test::threadCount(), before);
        EXPECT_GT(steady.loop.tasks(), 0u);
        steady.loop.run(t->Stop());
    }
    steady.loop.runFor(10ms);
    EXPECT_EQ(steady.loop.tasks(), 0u);
    {
        auto t = transportTo(steady.loop, broker.uri(), fastOptions());  // never started, never stopped
    }
    steady.loop.runFor(10ms);
    EXPECT_EQ(steady.loop.tasks(), 0u);
    EXPECT_EQ(test::threadCount(), before);
}

// ---- routing to named queues (driven without a broker) ------------------------------

class Routing : public ::testing::Test {
protected:
    void SetUp() override {
        MqttTransportOptions o;
        o.receiveChTimeout = 200ms;
        t = transportTo(bus.loop, "tcp://127.0.0.1:1", o);
        t->SetMessageHandler(received.handler());
    }
    static std::string payload(const std::string& type, const std::string& service) {
        return Marshal(NewMessage(type, service, "string", std::string("v"), Props{}, std::nullopt, nullptr)).value;
    }
    static std::vector<std::string> drain(const MessageCh& ch) {
        std::vector<std::string> types;
        while (auto m = ch->tryPop()) types.push_back((*m)->Payload->Type + "@" + (*m)->Topic);
        return types;
    }
    void onMessage(const std::string& topic, const std::string& text) { bus.loop.run(t->onMessage(topic, text)); }
    MessageCh channel(std::size_t capacity = kDefaultMessageChCapacity) { return NewMessageCh(bus.loop, capacity); }

    test::CapturedLog logs;
    VirtualBus bus;
    Received received;
    std::unique_ptr<MqttTransport> t;
};

TEST_F(Routing, FiltersDecideWhichQueuesGetAMessage) {
    auto all = channel();
    auto starred = channel();
    auto cmdZigbee = channel();
    auto funcOnly = channel();
    auto funcBeatsRecord = channel();
    t->RegisterMessageCh("all", all);
    t->RegisterMessageCh("starred", starred);
    t->RegisterFilter("starred", {"#", "*", "*"});
    t->RegisterMessageCh("cmdZigbee", cmdZigbee);
    t->RegisterFilter("cmdZigbee", {"pt:j1/mt:cmd/#", "zigbee", "cmd.a"});
    t->RegisterMessageCh("funcOnly", funcOnly);
    t->RegisterFilterFunc(
        "funcOnly", [](const std::string&, const Address& a, const ZavoMessage&) { return a.ResourceType == "dev"; });
    t->RegisterMessageCh("funcBeatsRecord", funcBeatsRecord);
    t->RegisterFilter("funcBeatsRecord", {"#", "*", "*"});
    t->RegisterFilterFunc("funcBeatsRecord",
                          [](const std::string&, const Address&, const ZavoMessage&) { return false; });

    onMessage(kAdapterTopic, payload("cmd.a", "zigbee"));
    onMessage("pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:x/ad:2", payload("cmd.b", "zigbee"));
    onMessage(kStateTopic, payload("cmd.a", "zigbee"));
    onMessage(kAdapterTopic, payload("cmd.a", "other"));

    const std::string ad = "@" + kAdapterTopic;
    const std::string dev = "@pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:x/ad:2";
    const std::string evt = "@" + kStateTopic;
    EXPECT_THAT(drain(all), ElementsAre("cmd.a" + ad, "cmd.b" + dev, "cmd.a" + evt, "cmd.a" + ad));
    EXPECT_THAT(drain(starred), ElementsAre("cmd.a" + ad, "cmd.b" + dev, "cmd.a" + evt, "cmd.a" + ad));
    EXPECT_THAT(drain(cmdZigbee), ElementsAre("cmd.a" + ad));
    EXPECT_THAT(drain(funcOnly), ElementsAre("cmd.b" + dev));
    EXPECT_TRUE(drain(funcBeatsRecord).empty());
    EXPECT_EQ(received.count(), 4u);

    // Unregistering: the record applies again once the function is gone,
    // and a queue that is gone gets nothing.
    t->UnregisterFilterFunc("funcBeatsRecord");
    t->UnregisterMessageCh("all");
    t->UnregisterFilter("cmdZigbee");  // no filter left: every message
    onMessage(kStateTopic, payload("x", "y"));
    EXPECT_THAT(drain(funcBeatsRecord), ElementsAre("x" + evt));
    EXPECT_TRUE(drain(all).empty());
    EXPECT_THAT(drain(cmdZigbee), ElementsAre("x" + evt));
}

TEST_F(Routing, CrashingFilterIsLoggedAndTheOthersCarryOn) {
    auto crashing = channel();
    auto fine = channel();
    t->RegisterMessageCh("a-crashing", crashing);
    t->RegisterFilterFunc("a-crashing", [](const std::string&, const Address&, const ZavoMessage&) -> bool {
        throw std::runtime_error("boom");
    });
    t->RegisterMessageCh("b-fine", fine);
    onMessage(kAdapterTopic, payload("cmd.a", "zigbee"));
    EXPECT_EQ(logs.countLine("ERRO", "<MqttAd> Filter CRASHED with error :boom"), 1);
    EXPECT_TRUE(drain(crashing).empty());
    EXPECT_EQ(drain(fine).size(), 1u);
    EXPECT_EQ(received.count(), 1u);
}

// A queue nobody reads holds the message exactly receiveChTimeout, then
// gives it up with a line; the next queue still gets it.
TEST_F(Routing, QueueNotReadIsGivenUpAfterTheTimeout) {
    auto small = channel(1);
    auto other = channel(10);
    t->RegisterMessageCh("small", small);
    t->RegisterMessageCh("other", other);
    onMessage(kAdapterTopic, payload("one", "zigbee"));
    EXPECT_EQ(bus.elapsed(), 0s);
    onMessage(kAdapterTopic, payload("two", "zigbee"));
    EXPECT_EQ(bus.elapsed(), 200ms);
    EXPECT_EQ(logs.countLine("INFO", "<MqttAd> Channel is not read for 0.2"), 1);
    EXPECT_EQ(drain(small).size(), 1u);
    EXPECT_EQ(drain(other).size(), 2u);  // the next queue still got both
}

TEST_F(Routing, AddressErrorsDropAndPayloadErrorsSkipOnlyTheHandler) {
    auto q = channel();
    t->RegisterMessageCh("q", q);
    for (const char* topic : {"pt:j1//mt:cmd", "pt:j1/mt:cmd/", "pt:j1/cmd", "pt:j1/mt:a:b"})
        onMessage(topic, payload("x", "y"));
    EXPECT_EQ(logs.countLine("ERRO", "<MqttAd> Error processing address :Incorrectly formatted address"), 4);
    EXPECT_TRUE(drain(q).empty());

    onMessage(kAdapterTopic, R"({"type":"t","serv":"s","val_t":"int","val":1.5})");
    EXPECT_EQ(logs.countLine("DEBU", R"({"type":"t","serv":"s","val_t":"int","val":1.5})"), 1);
    EXPECT_EQ(logs.matching({"<MqttAd> Error processing payload :"}).size(), 1u);
    EXPECT_EQ(drain(q).size(), 1u);
    EXPECT_EQ(received.count(), 0u);
}

TEST_F(Routing, ReceivedTextIsLoggedWithoutForgedLinesAndBounded) {
    onMessage(kAdapterTopic, "not json\nFATA[2026] forged");
    EXPECT_EQ(logs.countLine("DEBU", "not json\\x0aFATA[2026] forged"), 1);
    for (const auto& l : logs.lines()) EXPECT_EQ(l.find('\n'), std::string::npos) << "one line per event";

    const std::string big(5000, 'x');
    onMessage(kAdapterTopic, big);
    EXPECT_EQ(logs.countLine("DEBU", std::string(4096, 'x') + "... (5000 bytes)"), 1);
}

// The reader's error quotes the bad token; the line shows a bounded,
// printable part of it.
TEST_F(Routing, ReaderErrorIsLoggedBoundedAndPrintable) {
    const std::string token = "\"" + std::string(100000, 'x') + "\xff\"";
    onMessage(kAdapterTopic, R"({"type":"t","serv":"s","val_t":"string","val":)" + token + "}");
    auto lines = logs.matching({"<MqttAd> Error processing payload :"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_LT(lines[0].size(), 5000u);
    EXPECT_THAT(lines[0], HasSubstr("bytes)"));
    EXPECT_EQ(lines[0].find('\xff'), std::string::npos);
    EXPECT_EQ(lines[0].find('\n'), std::string::npos);  // one line
}

TEST_F(Routing, HandlerThatThrowsDoesNotEndDelivery) {
    received.onCall = [](const ZavoMessage& m) {
        if (m.Type == "bad") throw std::runtime_error("handler broke");
    };
    onMessage(kAdapterTopic, payload("bad", "zigbee"));
    onMessage(kAdapterTopic, payload("good", "zigbee"));
    EXPECT_EQ(logs.countLine("ERRO", "<MqttAd> Message handler CRASHED with error :handler broke"), 1);
    ASSERT_EQ(received.count(), 1u);
    EXPECT_EQ(received.seen()[0].msg.Type, "good");
}

// ---- global topic prefix --------------------------------------------------------

void sitePrefix(MqttTransportOptions& o) { o.globalTopicPrefix = "site7"; }
using Prefixed = ConnectedWith<sitePrefix>;

TEST_F(Prefixed, PrefixIsAddedAndRemoved) {
    ASSERT_FALSE(run(t->Subscribe("pt:j1/mt:cmd/#")));
    ASSERT_FALSE(run(t->Subscribe("/x")));
    EXPECT_EQ(t->subscriptions(), (std::map<std::string, std::uint8_t>{{"site7/pt:j1/mt:cmd/#", 1}, {"site7/x", 1}}));

    ASSERT_TRUE(peer.subscribe("site7/pt:j1/mt:evt/#", 1));
    Address a = eventAddress();
    ASSERT_FALSE(run(t->Publish(a, event("v"))));
    auto got = peer.waitMessage(5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->topic, "site7/" + kStateTopic);

    ASSERT_TRUE(peer.publish("site7/" + kAdapterTopic, envelope("cmd.x", "v")));
    ASSERT_TRUE(drive([&] { return received.count() >= 1; }));
    EXPECT_EQ(received.seen()[0].topic, kAdapterTopic);
    EXPECT_EQ(received.seen()[0].addr.GlobalPrefix, "");
}

// ---- the receive queue -------------------------------------------------------------

void smallReceiveQueue(MqttTransportOptions& o) { o.receiveQueueDepth = 2; }
using SmallReceiveQueue = ConnectedWith<smallReceiveQueue>;

TEST_F(SmallReceiveQueue, FullQueueDropsWithALineAndKeepsOrder) {
    loop::Event gate(steady.loop);
    received.gate = &gate;
    ASSERT_FALSE(run(t->Subscribe("pt:j1/mt:cmd/#")));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(peer.publish(kAdapterTopic, envelope("n", std::to_string(i))));
    const std::string dropLine = "<MqttAd> Receive queue full, message dropped from TOPIC: " + kAdapterTopic;
    ASSERT_TRUE(drive([&] { return logs.countLine("WARN", dropLine) >= 1; }));
    // The connection is still served: a subscription gets its answer.
    ASSERT_FALSE(run(t->Subscribe("other/topic")));
    gate.set();

    // Every message is either delivered or dropped with a line.
    EXPECT_TRUE(drive([&] { return static_cast<int>(received.count()) + logs.countLine("WARN", dropLine) >= 10; }));
    EXPECT_EQ(static_cast<int>(received.count()) + logs.countLine("WARN", dropLine), 10);
    // At least the two the queue holds; a third when the handler had taken the
    // first one before the queue filled up.
    EXPECT_GE(received.count(), 2u);
    int last = -1;
    for (const auto& s : received.seen()) {
        int v = std::stoi(std::get<std::string>(s.msg.Value));
        EXPECT_GT(v, last);  // arrival order kept among the delivered
        last = v;
    }
}

}  // namespace
}  // namespace mp::zavo
