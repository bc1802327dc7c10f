// The MQTT transport against a real mosquitto broker started by the test,
// and against a scripted server for the answers mosquitto does not give.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "common/log.h"
#include "common/timer.h"
#include "support/broker.h"
#include "support/captured_log.h"
#include "support/mqtt_peer.h"
#include "support/scripted_broker.h"
#include "support/threads.h"
#include "zavo/mqtt_transport.h"

namespace mp::zavo {
namespace {

using namespace std::chrono_literals;
using test::Broker;
using test::MqttPeer;
using test::ScriptedBroker;
using test::settledThreadCount;
using test::threadCount;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What the handler saw.
struct Seen {
    std::string topic;
    Address addr;
    ZavoMessage msg;
    std::string payload;
};

class Received {
public:
    MessageHandler handler() {
        return [this](const std::string& topic, const AddressRef& addr, const EnvelopeRef& msg,
                      const std::string& payload) {
            if (onCall) onCall(*msg);
            std::lock_guard lock(mutex_);
            seen_.push_back({topic, *addr, *msg, payload});
            cv_.notify_all();
        };
    }
    bool waitFor(std::size_t n, std::chrono::milliseconds bound = 10s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, bound, [&] { return seen_.size() >= n; });
    }
    bool waitTopic(const std::string& topic, std::chrono::milliseconds bound = 10s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, bound, [&] {
            return std::any_of(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.topic == topic; });
        });
    }
    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::function<void(const ZavoMessage&)> onCall;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Seen> seen_;
};

std::string envelope(const std::string& type, const std::string& value) {
    return Marshal(NewMessage(type, "zigbee", "string", value, Props{}, std::nullopt, nullptr)).value;
}

MqttTransportOptions fastOptions(std::vector<std::chrono::seconds>* sleeps = nullptr) {
    MqttTransportOptions o;
    o.sleep = [sleeps](std::chrono::seconds d) {
        if (sleeps) sleeps->push_back(d);
    };
    o.connectTimeout = 3s;
    o.subscribeTimeout = 3s;
    return o;
}

std::unique_ptr<MqttTransport> transportTo(const std::string& uri, const MqttTransportOptions& o) {
    return NewMqttTransport(uri, "zigbee", "", "", true, 1, 1, o);
}

// ---- connecting --------------------------------------------------------------

TEST(TransportStart, NineAttemptsWithSquaredPausesWhenNoBrokerListens) {
    test::CapturedLog logs;
    std::vector<std::chrono::seconds> sleeps;
    auto t = transportTo("tcp://127.0.0.1:" + std::to_string(Broker::freePort()), fastOptions(&sleeps));
    Err err = t->Start();
    ASSERT_TRUE(err);
    EXPECT_THAT(err.text(), HasSubstr("Connection refused"));
    EXPECT_THAT(sleeps, ElementsAre(1s, 4s, 9s, 16s, 25s, 36s, 49s, 64s, 81s));
    EXPECT_EQ(logs.countLine("INFO", "<MqttAd> Connecting to MQTT broker "), 1);
    std::vector<std::string> retries = logs.matching({"retrying after"});
    ASSERT_EQ(retries.size(), 9u);
    for (int n = 1; n <= 9; ++n)
        EXPECT_TRUE(test::CapturedLog::isLine(
            retries[n - 1], "INFO",
            "<MqttAd> Connection failed , retrying after " + std::to_string(n * n) + " sec.... "))
            << retries[n - 1];
    EXPECT_EQ(logs.countLine("INFO", "<MqttAd> Connection established with MQTT broker ."), 0);
    EXPECT_FALSE(t->connected());
}

TEST(TransportStart, BrokerThatComesUpDuringTheRetries) {
    test::CapturedLog logs;
    Broker broker(false);
    std::vector<std::chrono::seconds> sleeps;
    MqttTransportOptions o = fastOptions();
    o.sleep = [&](std::chrono::seconds d) {
        sleeps.push_back(d);
        if (sleeps.size() == 2) {
            ASSERT_TRUE(broker.start());
        }
    };
    auto t = transportTo(broker.uri(), o);
    ASSERT_FALSE(t->Start()) << "third attempt connects";
    EXPECT_THAT(sleeps, ElementsAre(1s, 4s));
    EXPECT_EQ(logs.matching({"retrying after"}).size(), 2u);
    EXPECT_EQ(logs.countLine("INFO", "<MqttAd> Connection established with MQTT broker ."), 1);
    EXPECT_TRUE(t->connected());
    EXPECT_TRUE(t->subscriptions().empty());  // the first connection subscribes nothing
}

TEST(TransportStart, BrokerThatNeverAnswersIsGivenUpAfterTheConnectTimeout) {
    test::CapturedLog logs;
    // A listening socket that nobody serves: TCP connects, no CONNACK comes.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);

    std::vector<std::chrono::seconds> sleeps;
    MqttTransportOptions o = fastOptions(&sleeps);
    o.connectTimeout = 300ms;
    o.startFailRetryCount = 3;  // two attempts
    auto t = transportTo("tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), o);
    Err err = t->Start();
    ::close(fd);
    EXPECT_EQ(err.text(), "no CONNACK within 0.3 s");
    EXPECT_THAT(sleeps, ElementsAre(1s, 4s));
    EXPECT_EQ(logs.matching({"retrying after"}).size(), 2u);
}

TEST(TransportStart, UnusableBrokerUriFailsEveryAttempt) {
    for (const char* uri : {"", "127.0.0.1:1883", "ssl://127.0.0.1:1883", "tcp://", "tcp://:1883", "tcp://h:x",
                            "tcp://h:0", "tcp://h:65536", "tcp://h:", "tcp://[::1", "tcp://a:b:1"}) {
        MqttTransportOptions o = fastOptions();
        o.startFailRetryCount = 2;
        auto t = transportTo(uri, o);
        EXPECT_EQ(t->Start().text(), "no servers defined to connect to") << uri;
    }
}

TEST(TransportStart, AcceptedUriForms) {
    Broker broker;
    ASSERT_TRUE(broker.running());
    const std::string port = std::to_string(broker.port());
    for (const std::string& uri :
         {"tcp://127.0.0.1:" + port, "mqtt://127.0.0.1:" + port + "/", "tcp://localhost:" + port}) {
        MqttTransportOptions o = fastOptions();
        o.startFailRetryCount = 2;
        auto t = transportTo(uri, o);
        EXPECT_FALSE(t->Start()) << uri;
    }
}

// ---- subscribing and receiving ---------------------------------------------------

TEST(TransportSubscribe, RefusedBeforeStartAndForAnEmptyTopic) {
    test::CapturedLog logs;
    auto t = transportTo("tcp://127.0.0.1:1", fastOptions());
    Err err = t->Subscribe("pt:j1/mt:cmd/#");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "The client is not currently connected.");
    EXPECT_EQ(logs.countLine("ERRO", "<MqttAd> Can't subscribe. Error :The client is not currently connected."), 1);
    EXPECT_EQ(logs.countLine("DEBU", "<MqttAd> Subscribing to topic:pt:j1/mt:cmd/#"), 1);
    EXPECT_EQ(t->Subscribe("").text(), "empty topic");
    EXPECT_EQ(logs.countLine("ERRO", "<MqttAd> Can't subscribe. Error :empty topic"), 1);
    EXPECT_TRUE(t->subscriptions().empty());
}

class Connected : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker.running());
        t = transportTo(broker.uri(), options());
        ASSERT_FALSE(t->Start());
        t->SetMessageHandler(received.handler());
        ASSERT_TRUE(peer.connect(broker.port()));
    }
    virtual MqttTransportOptions options() { return fastOptions(); }

    test::CapturedLog logs;
    Broker broker;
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
    ASSERT_FALSE(t->Subscribe("pt:j1/mt:cmd/#"));
    EXPECT_EQ(logs.countLine("DEBU", "<MqttAd> Subscribing to topic:pt:j1/mt:cmd/#"), 1);
    EXPECT_EQ(t->subscriptions(), (std::map<std::string, std::uint8_t>{{"pt:j1/mt:cmd/#", 1}}));

    const std::string payload = envelope("cmd.state.get", "x");
    ASSERT_TRUE(peer.publish("pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:lamp/ad:7", payload));
    ASSERT_TRUE(received.waitFor(1));
    const Seen s = received.seen()[0];
    EXPECT_EQ(s.topic, "pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:lamp/ad:7");
    EXPECT_EQ(s.addr.ServiceName, "lamp");
    EXPECT_EQ(s.addr.ServiceAddress, "7");
    EXPECT_EQ(s.msg.Type, "cmd.state.get");
    EXPECT_EQ(s.msg.Value, Value(std::string("x")));
    EXPECT_EQ(s.payload, payload);
    EXPECT_EQ(logs.countLine("DEBU", "<MqttAd> New msg from TOPIC: pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:lamp/ad:7"),
              1);

    // Not subscribed: not received.
    ASSERT_TRUE(peer.publish("pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1", payload));
    ASSERT_TRUE(peer.publish("pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1", payload));  // a marker after it
    ASSERT_TRUE(received.waitFor(2));
    EXPECT_EQ(received.seen()[1].topic, "pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1");
}

TEST_F(Connected, RepeatedSubscriptionReplacesItsEntry) {
    ASSERT_FALSE(t->Subscribe("a/b"));
    ASSERT_FALSE(t->Subscribe("a/b"));
    EXPECT_EQ(t->subscriptions().size(), 1u);
}

TEST_F(Connected, BadTopicsAndPayloadsFromTheBroker) {
    ASSERT_FALSE(t->Subscribe("#"));
    auto queue = NewMessageCh(10);
    t->RegisterMessageCh("all", queue);

    ASSERT_TRUE(peer.publish("pt:j1//mt:cmd", envelope("a", "b")));
    ASSERT_TRUE(peer.publish("pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1", "not json"));
    ASSERT_TRUE(peer.publish("pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1", envelope("good", "x")));
    ASSERT_TRUE(received.waitFor(1));
    ASSERT_EQ(received.seen().size(), 1u);
    EXPECT_EQ(received.seen()[0].msg.Type, "good");

    EXPECT_EQ(logs.countLine("ERRO", "<MqttAd> Error processing address :Incorrectly formatted address"), 1);
    EXPECT_EQ(logs.countLine("DEBU", "not json"), 1);
    auto payloadErrors = logs.matching({"<MqttAd> Error processing payload :"});
    ASSERT_EQ(payloadErrors.size(), 1u);
    EXPECT_THAT(payloadErrors[0], HasSubstr("parse error"));

    // The undecodable envelope is still routed; the bad address is not.
    auto first = queue->popFor(1s);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)->Payload->Type, "");
    auto second = queue->popFor(1s);
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)->Payload->Type, "good");
    EXPECT_FALSE(queue->tryPop());
}

TEST_F(Connected, SlowHandlerKeepsOrderAndDoesNotStallTheNetwork) {
    std::mutex gate;
    std::unique_lock hold(gate);  // the first message's handler blocks until released
    received.onCall = [&](const ZavoMessage& m) {
        if (m.Value == Value(std::string("0"))) std::lock_guard pass(gate);
    };
    ASSERT_FALSE(t->Subscribe("pt:j1/mt:cmd/#"));
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(peer.publish("pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1", envelope("n", std::to_string(i))));

    // While the handler is blocked the network thread still does its work:
    // a subscription needs the broker's answer read by it.
    ASSERT_FALSE(t->Subscribe("pt:j1/mt:evt/#"));
    Address report;
    report.MsgType = "evt";
    report.ResourceType = "ad";
    report.ResourceName = "zigbee";
    report.ResourceAddress = "1";
    ASSERT_FALSE(
        t->Publish(report, NewMessage("evt.x", "zigbee", "string", std::string("30"), Props{}, std::nullopt, nullptr)));
    EXPECT_TRUE(received.seen().empty());
    hold.unlock();

    ASSERT_TRUE(received.waitFor(31));
    auto seen = received.seen();
    for (int i = 0; i <= 30; ++i) EXPECT_EQ(seen[i].msg.Value, Value(std::to_string(i))) << i;
}

TEST_F(Connected, PublishedStateReportReachesAnotherClient) {
    ASSERT_TRUE(peer.subscribe("pt:j1/mt:evt/#", 1));
    Address report;
    report.MsgType = "evt";
    report.ResourceType = "ad";
    report.ResourceName = "zigbee";
    report.ResourceAddress = "1";
    auto msg =
        NewMessage("evt.state.report", "zigbee", "string", std::string("STARTING"), Props{}, std::nullopt, nullptr);
    ASSERT_FALSE(t->Publish(report, msg));
    EXPECT_EQ(report.PayloadType, "j1");
    EXPECT_EQ(logs.countLine("DEBU", "<MqttAd> Publishing msg to topic:pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1"), 1);

    auto got = peer.waitMessage(5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->topic, "pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1");
    EXPECT_EQ(got->qos, 1);
    EXPECT_FALSE(got->retain);
    EXPECT_EQ(got->payload, Marshal(msg).value);
}

TEST_F(Connected, PublishFailuresAreReported) {
    Address noLayout;
    noLayout.ResourceType = "device";
    auto msg = NewMessage("evt.x", "zigbee", "string", std::string("v"), Props{}, std::nullopt, nullptr);
    EXPECT_EQ(t->Publish(noLayout, msg).text(), "cannot publish: the address has no topic");

    Address a;
    a.ResourceType = "ad";
    auto nan = NewMessage("evt.x", "zigbee", "float", std::numeric_limits<double>::quiet_NaN(), Props{}, std::nullopt,
                          nullptr);
    EXPECT_THAT(t->Publish(a, nan).text(), HasSubstr("NaN"));
    EXPECT_TRUE(logs.matching({"Publishing msg"}).empty()) << "nothing was handed to the client";

    Address wildcard;
    wildcard.ResourceType = "ad";
    wildcard.ResourceName = "+";  // written bare: no topic to publish on
    EXPECT_EQ(t->Publish(wildcard, msg).text(), "Invalid function arguments provided.");
}

// ---- reconnection ------------------------------------------------------------

class Reconnecting : public Connected {};

TEST_F(Reconnecting, SubscriptionsComeBackAfterABrokerRestart) {
    ASSERT_FALSE(t->Subscribe("pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1"));
    ASSERT_FALSE(t->Subscribe("pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/+/+"));
    peer.disconnect();

    broker.kill();
    ASSERT_TRUE(
        logs.waitLine("ERRO", "<MqttAd> Connection lost with MQTT broker . Error : The connection was lost.", 1));
    EXPECT_FALSE(t->connected());
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(logs.waitLine("INFO", "<MqttAd> Connection established with MQTT broker .", 2, 15s));

    // The re-subscription is answered after the connection line: publish
    // until the handler sees a message.
    ASSERT_TRUE(peer.connect(broker.port()));
    const std::string payload = envelope("after.restart", "x");
    bool got = false;
    for (int i = 0; i < 50 && !got; ++i) {
        ASSERT_TRUE(peer.publish("pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:lamp/ad:7", payload));
        got = received.waitFor(1, 100ms);
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(received.seen()[0].msg.Type, "after.restart");
    ASSERT_TRUE(peer.publish("pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1", payload));
    EXPECT_TRUE(received.waitTopic("pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1"));

    EXPECT_EQ(logs.matching({"Can't subscribe"}).size(), 0u);
}

TEST_F(Reconnecting, StopWhileTheBrokerIsDownEndsEveryThread) {
    broker.kill();
    ASSERT_TRUE(
        logs.waitLine("ERRO", "<MqttAd> Connection lost with MQTT broker . Error : The connection was lost.", 1));
    t->Stop();
    EXPECT_FALSE(t->connected());
    EXPECT_EQ(t->Subscribe("a").text(), "The client is not currently connected.");
    t->Stop();  // idempotent
}

// The transport listens to its own events: what it receives is what the
// broker accepted, in the broker's order.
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

const std::string kLostLine = "<MqttAd> Connection lost with MQTT broker . Error : The connection was lost.";
const std::string kEstablishedLine = "<MqttAd> Connection established with MQTT broker .";

TEST_F(Reconnecting, PublishWhileTheBrokerIsDownGoesOutInOrderAfterTheRestart) {
    ASSERT_FALSE(t->Subscribe("pt:j1/mt:evt/#"));
    broker.kill();
    ASSERT_TRUE(logs.waitLine("ERRO", kLostLine, 1));
    Address a = eventAddress();
    for (const char* v : {"1", "2", "3"}) EXPECT_FALSE(t->Publish(a, event(v))) << v;
    EXPECT_TRUE(received.seen().empty());

    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(received.waitFor(3, 15s));
    EXPECT_THAT(values(received.seen()), ElementsAre("1", "2", "3"));
    EXPECT_TRUE(logs.matching({"Can't publish"}).empty());
}

TEST_F(Reconnecting, PublishWhileAReconnectionWaitsForItsConnackGoesOutOnceConnected) {
    ASSERT_FALSE(t->Subscribe("pt:j1/mt:evt/#"));
    broker.kill();
    ASSERT_TRUE(logs.waitLine("ERRO", kLostLine, 1));
    ASSERT_TRUE(broker.start());
    // Attempts made before the broker was paused do not count: the publishes
    // must come while an attempt waits for its CONNACK.
    const int attempts = logs.countLine("DEBU", "<MqttAd> Reconnecting to MQTT broker ");
    broker.pause();  // the next attempt connects over TCP and gets no CONNACK
    ASSERT_TRUE(logs.waitLine("DEBU", "<MqttAd> Reconnecting to MQTT broker ", attempts + 1, 20s));
    Address a = eventAddress();
    for (const char* v : {"1", "2", "3"}) EXPECT_FALSE(t->Publish(a, event(v))) << v;
    broker.resume();

    ASSERT_TRUE(received.waitFor(3, 15s));
    EXPECT_THAT(values(received.seen()), ElementsAre("1", "2", "3"));
    EXPECT_EQ(logs.countLine("INFO", kEstablishedLine), 2);
}

TEST_F(Reconnecting, StopDropsWhatTheBrokerNeverAcknowledgedWithALineEach) {
    broker.kill();
    ASSERT_TRUE(logs.waitLine("ERRO", kLostLine, 1));
    Address a = eventAddress();
    ASSERT_FALSE(t->Publish(a, event("1")));
    ASSERT_FALSE(t->Publish(a, event("2")));
    t->Stop();
    EXPECT_EQ(logs.countLine("WARN",
                             "<MqttAd> Stopped before the broker acknowledged, message dropped for TOPIC: "
                             "pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1"),
              2);
    EXPECT_EQ(t->Publish(a, event("3")).text(), "The client is not currently connected.");
}

void smallOutbox(MqttTransportOptions& o) { o.publishQueueDepth = 2; }
using SmallOutbox = ConnectedWith<smallOutbox>;

TEST_F(SmallOutbox, FullOutboxRefusesAndKeepsWhatItHolds) {
    ASSERT_FALSE(t->Subscribe("pt:j1/mt:evt/#"));
    broker.kill();
    ASSERT_TRUE(logs.waitLine("ERRO", kLostLine, 1));
    Address a = eventAddress();
    EXPECT_FALSE(t->Publish(a, event("1")));
    EXPECT_FALSE(t->Publish(a, event("2")));
    EXPECT_EQ(t->Publish(a, event("3")).text(), "publish queue full: 2 messages wait for the broker's acknowledgement");

    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(received.waitFor(2, 15s));
    // Room again once the broker has acknowledged them.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    Err err = t->Publish(a, event("4"));
    while (err && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        err = t->Publish(a, event("4"));
    }
    EXPECT_FALSE(err);
    ASSERT_TRUE(received.waitFor(3));
    EXPECT_THAT(values(received.seen()), ElementsAre("1", "2", "4"));
}

// ---- a broker that stalls -----------------------------------------------------------

void shortSubscribeWait(MqttTransportOptions& o) { o.subscribeTimeout = 500ms; }
using Stalling = ConnectedWith<shortSubscribeWait>;

TEST_F(Stalling, LateSubscriptionAcknowledgementKeepsTheTopicThroughARestart) {
    const std::string topic = "pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1";
    broker.pause();
    EXPECT_EQ(t->Subscribe(topic).text(), "no subscription acknowledgement within 0.5 s");
    EXPECT_EQ(logs.countLine("ERRO", "<MqttAd> Can't subscribe. Error :no subscription acknowledgement within 0.5 s"),
              1);
    EXPECT_EQ(t->subscriptions(), (std::map<std::string, std::uint8_t>{{topic, 1}}));
    broker.resume();
    ASSERT_TRUE(logs.waitLine("INFO", "<MqttAd> Late subscription acknowledgement, topic kept:" + topic, 1));
    ASSERT_TRUE(peer.publish(topic, envelope("before.restart", "x")));
    ASSERT_TRUE(received.waitFor(1));

    peer.disconnect();
    broker.kill();
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(logs.waitLine("INFO", kEstablishedLine, 2, 15s));
    ASSERT_TRUE(peer.connect(broker.port()));
    // The re-subscription is answered after the connection line: publish
    // until the handler sees the command.
    bool got = false;
    for (int i = 0; i < 50 && !got; ++i) {
        ASSERT_TRUE(peer.publish(topic, envelope("after.restart", "x")));
        got = received.waitFor(2, 100ms);
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(received.seen()[1].msg.Type, "after.restart");
    EXPECT_EQ(t->subscriptions(), (std::map<std::string, std::uint8_t>{{topic, 1}}));
}

// Deadlines on a manual clock: the transport's keep-alive, ping time-out,
// connect time-out and reconnection pauses run on this timer service, and a
// test moves time instead of sleeping. Declared before the transport, which
// must go first. Every wait of the transport is on it too: a publication
// still unacknowledged when the transport stops holds Stop until the test
// moves time by stopQuiesce.
struct DrivenClock {
    ManualClock clock;
    TimerService timers{clock};

    MqttTransportOptions options() {
        MqttTransportOptions o = fastOptions();
        o.timers = &timers;
        return o;
    }
};

const std::string kNextAttemptIn = "<MqttAd> Next connection attempt in ";

int linesContaining(const std::string& path, const std::string& part) {
    std::ifstream in(path);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
    return n;
}

bool waitBrokerLog(const Broker& broker, const std::string& part, int n) {
    for (int i = 0; i < 1000; ++i) {
        if (linesContaining(broker.logPath(), part) >= n) return true;
        std::this_thread::sleep_for(10ms);  // the broker's log file has no event to wait on
    }
    return false;
}

// Against mosquitto: an idle connection is kept by a PINGREQ a keep-alive
// period after the last packet; a broker that stalls is left once a PINGREQ
// stays unanswered for the ping time-out, and the reconnection follows.
TEST(KeepAliveWithMosquitto, IdleConnectionIsKeptAliveAndAStalledBrokerIsLeft) {
    test::CapturedLog logs;
    Broker broker;
    ASSERT_TRUE(broker.running());
    DrivenClock driven;
    auto t = transportTo(broker.uri(), driven.options());
    ASSERT_FALSE(t->Start());

    driven.clock.advance(30s);
    ASSERT_TRUE(waitBrokerLog(broker, "Received PINGREQ from zigbee", 1));
    ASSERT_TRUE(waitBrokerLog(broker, "Sending PINGRESP to zigbee", 1));
    EXPECT_TRUE(t->connected());

    broker.pause();
    // The next PINGREQ is due a period after the PINGRESP; it stays unanswered.
    int steps = 0;
    while (logs.matching({"Connection lost"}).empty() && steps++ < 60) {
        driven.clock.advance(1s);
        driven.clock.awaitWaiters(1, 100ms);
    }
    EXPECT_EQ(logs.countLine("ERRO", "<MqttAd> Connection lost with MQTT broker . Error : no PINGRESP within 10 s"), 1);
    EXPECT_GE(steps, 30 + 10) << "left before a period and the ping time-out had passed";
    broker.resume();
    ASSERT_TRUE(logs.waitLine("DEBU", kNextAttemptIn + "1 s", 1));
    driven.clock.advance(1s);
    ASSERT_TRUE(logs.waitLine("INFO", kEstablishedLine, 2, 15s));
}

// The keep-alive counts from the last packet either way: the client's own
// acknowledgement of a command is one, so the PINGREQ follows it exactly a
// period later, not two (a broker may drop a client after one and a half).
TEST(KeepAlive, PingFollowsTheAcknowledgementOfACommandByOnePeriod) {
    test::CapturedLog logs;
    ScriptedBroker server;
    DrivenClock driven;
    Received received;
    auto t = transportTo(server.uri(), driven.options());
    ASSERT_FALSE(t->Start());
    t->SetMessageHandler(received.handler());
    ASSERT_FALSE(t->Subscribe("pt:j1/mt:cmd/#"));

    driven.clock.advance(1s);
    server.publish("pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1", envelope("cmd.ping", "x"), 1, 9);
    ASSERT_TRUE(server.waitAnswers(1));
    EXPECT_THAT(server.answers(), ElementsAre("PUBACK 9"));
    ASSERT_TRUE(received.waitFor(1));

    driven.clock.advance(30s - 1ms);
    driven.clock.awaitWaiters(1);
    EXPECT_TRUE(server.pings().empty()) << "a PINGREQ before a period had passed since the acknowledgement";
    driven.clock.advance(1ms);
    ASSERT_TRUE(server.waitPings(1));
    EXPECT_TRUE(t->connected());
}

// A broker that never answers PINGREQ: the connection is given up the ping
// time-out after the PINGREQ, its socket closed at once, and the
// reconnection follows after the shortest pause.
TEST(KeepAlive, UnansweredPingGivesTheConnectionUpAfterThePingTimeout) {
    test::CapturedLog logs;
    ScriptedBroker server;
    server.answerPings = false;
    DrivenClock driven;
    auto t = transportTo(server.uri(), driven.options());
    ASSERT_FALSE(t->Start());

    driven.clock.advance(30s);
    ASSERT_TRUE(server.waitPings(1));
    driven.clock.advance(10s - 1ms);
    driven.clock.awaitWaiters(1);
    EXPECT_TRUE(logs.matching({"Connection lost"}).empty());
    EXPECT_TRUE(server.closes().empty());

    driven.clock.advance(1ms);
    ASSERT_TRUE(
        logs.waitLine("ERRO", "<MqttAd> Connection lost with MQTT broker . Error : no PINGRESP within 10 s", 1));
    ASSERT_TRUE(server.waitCloses(1)) << "the socket is closed at once, not at the next attempt";
    ASSERT_TRUE(logs.waitLine("DEBU", kNextAttemptIn + "1 s", 1));
    EXPECT_EQ(server.connects().size(), 1u);
    driven.clock.advance(1s);
    ASSERT_TRUE(server.waitConnects(2)) << "reconnects as usual";
    ASSERT_TRUE(logs.waitLine("INFO", kEstablishedLine, 2));
}

// A payload above the bound (256 KiB) is dropped with one warning naming the
// topic and the size, before it is copied; the agent goes on working.
TEST_F(Connected, PayloadAboveTheLimitIsDroppedWithALineAndLaterOnesArrive) {
    const std::string topic = "pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1";
    ASSERT_FALSE(t->Subscribe(topic));
    const std::string large = envelope("cmd.large", std::string(300 * 1024, 'x'));
    ASSERT_TRUE(peer.publish(topic, large));
    ASSERT_TRUE(peer.publish(topic, envelope("cmd.small", "x")));
    ASSERT_TRUE(received.waitTopic(topic));
    const auto seen = received.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].msg.Type, "cmd.small");
    EXPECT_EQ(logs.countLine("WARN", "<MqttAd> Message too large, dropped from TOPIC: " + topic + " (" +
                                         std::to_string(large.size()) + " bytes, the limit is 262144)"),
              1);
    EXPECT_TRUE(t->connected());
}

TEST_F(Connected, HandlerMayDestroyItsTransport) {
    ASSERT_FALSE(t->Subscribe("pt:j1/mt:cmd/#"));
    std::promise<void> done;
    t->SetMessageHandler([&](const std::string&, const AddressRef&, const EnvelopeRef&, const std::string&) {
        t.reset();
        done.set_value();
    });
    ASSERT_TRUE(peer.publish("pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1", envelope("bye", "x")));
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(t, nullptr);
}

TEST(ScriptedAnswers, RefusedConnectionFailsTheAttempt) {
    test::CapturedLog logs;
    ScriptedBroker server;
    server.connackCode = 5;
    MqttTransportOptions o = fastOptions();
    o.startFailRetryCount = 3;
    auto t = transportTo(server.uri(), o);
    Err err = t->Start();
    EXPECT_EQ(err.text(), "connection refused: Connection Refused: not authorised.");
    EXPECT_EQ(logs.matching({"retrying after"}).size(), 2u);
    EXPECT_EQ(logs.countLine("INFO", "<MqttAd> Connection established with MQTT broker ."), 0);
}

TEST(ScriptedAnswers, RefusedSubscriptionIsReportedAndNotRecorded) {
    test::CapturedLog logs;
    ScriptedBroker server;
    server.refuseTopicsWithB = true;
    auto t = transportTo(server.uri(), fastOptions());
    ASSERT_FALSE(t->Start());
    ASSERT_FALSE(t->Subscribe("a/x"));
    EXPECT_EQ(t->Subscribe("b/x").text(), "subscription refused by the broker");
    EXPECT_EQ(logs.countLine("ERRO", "<MqttAd> Can't subscribe. Error :subscription refused by the broker"), 1);
    EXPECT_EQ(t->subscriptions(), (std::map<std::string, std::uint8_t>{{"a/x", 1}}));
}

TEST(ScriptedAnswers, LateAnswersKeepGrantedTopicsAndRemoveRefusedOnes) {
    test::CapturedLog logs;
    ScriptedBroker server;
    server.refuseTopicsWithB = true;
    server.holdSubacks = true;
    MqttTransportOptions o = fastOptions();
    o.subscribeTimeout = 200ms;
    auto t = transportTo(server.uri(), o);
    ASSERT_FALSE(t->Start());
    EXPECT_EQ(t->Subscribe("a/x").text(), "no subscription acknowledgement within 0.2 s");
    EXPECT_EQ(t->Subscribe("b/x").text(), "no subscription acknowledgement within 0.2 s");
    EXPECT_EQ(t->subscriptions().size(), 2u) << "both wait for their answer";

    server.releaseSubacks();
    ASSERT_TRUE(logs.waitLine("ERRO", "<MqttAd> Late subscription refused by the broker, topic removed:b/x", 1));
    ASSERT_TRUE(logs.waitLine("INFO", "<MqttAd> Late subscription acknowledgement, topic kept:a/x", 1));
    EXPECT_EQ(t->subscriptions(), (std::map<std::string, std::uint8_t>{{"a/x", 1}}));

    server.holdSubacks = false;
    server.dropClient();
    ASSERT_TRUE(server.waitRequests(3));
    EXPECT_THAT(server.requests()[2], ElementsAre("a/x")) << "the reconnection restores exactly the set";
}

TEST(ScriptedAnswers, EveryReconnectionResubscribesAllTopicsInOneRequest) {
    test::CapturedLog logs;
    ScriptedBroker server;
    auto t = transportTo(server.uri(), fastOptions());
    ASSERT_FALSE(t->Start());
    ASSERT_FALSE(t->Subscribe("a/x"));
    ASSERT_FALSE(t->Subscribe("b/x"));
    ASSERT_TRUE(server.waitRequests(2));
    EXPECT_EQ(server.requests().size(), 2u) << "the first connection subscribed nothing";

    server.refuseTopicsWithB = true;  // the next re-subscription is partly refused
    server.dropClient();
    ASSERT_TRUE(server.waitRequests(3));
    ASSERT_TRUE(logs.waitLine("ERRO", "Can't subscribe. Error :subscription refused by the broker", 1));
    server.refuseTopicsWithB = false;
    server.dropClient();
    ASSERT_TRUE(server.waitRequests(4));

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_THAT(requests[0], ElementsAre("a/x"));
    EXPECT_THAT(requests[1], ElementsAre("b/x"));
    EXPECT_THAT(requests[2], ElementsAre("a/x", "b/x"));
    EXPECT_THAT(requests[3], ElementsAre("a/x", "b/x"));  // a refusal does not shrink the table
    EXPECT_EQ(logs.countLine("INFO", "<MqttAd> Connection established with MQTT broker ."), 3);
    EXPECT_EQ(logs.countLine("ERRO", "Can't subscribe. Error :subscription refused by the broker"), 1);
    EXPECT_EQ(t->subscriptions().size(), 2u);
}

// Once started, a subscription is an intent that survives a drop: asked for
// while the connection is down, the topic is recorded, and the restore after
// the reconnection subscribes every recorded topic.
TEST(ScriptedAnswers, SubscribeDuringADropIsRestoredWithTheOthers) {
    test::CapturedLog logs;
    ScriptedBroker server;
    server.dropAtSubscribe = 1;  // the first SUBSCRIBE ends the connection; then the server accepts
    DrivenClock driven;          // the reconnection waits until the test moves time
    auto t = transportTo(server.uri(), driven.options());
    ASSERT_FALSE(t->Start());
    EXPECT_EQ(t->Subscribe("a/x").text(), "connection lost before the subscription was acknowledged");
    ASSERT_FALSE(t->connected());
    EXPECT_EQ(t->Subscribe("b/x").text(), "not connected; the topic is subscribed after the reconnection");
    EXPECT_EQ(logs.countLine("ERRO",
                             "<MqttAd> Can't subscribe. Error :not connected; the topic is subscribed after the "
                             "reconnection"),
              1);
    EXPECT_EQ(t->subscriptions(), (std::map<std::string, std::uint8_t>{{"a/x", 1}, {"b/x", 1}}));

    ASSERT_TRUE(logs.waitLine("DEBU", kNextAttemptIn + "1 s", 1));
    driven.clock.advance(1s);
    ASSERT_TRUE(server.waitRequests(2));
    EXPECT_THAT(server.requests()[1], ElementsAre("a/x", "b/x")) << "the restore subscribes both";
    ASSERT_TRUE(logs.waitLine("INFO", "<MqttAd> Connection established with MQTT broker .", 2));
    EXPECT_TRUE(logs.matching({"Can't subscribe. Error :subscription refused"}).empty());
}

// A broker's refusal of a topic granted earlier does not undo the grant: the
// topic stays in the set and every reconnection restores it.
TEST(ScriptedAnswers, RefusedResubscriptionKeepsTheEarlierGrant) {
    test::CapturedLog logs;
    ScriptedBroker server;
    auto t = transportTo(server.uri(), fastOptions());
    ASSERT_FALSE(t->Start());
    ASSERT_FALSE(t->Subscribe("b/x"));
    server.refuseTopicsWithB = true;
    EXPECT_EQ(t->Subscribe("b/x").text(), "subscription refused by the broker");
    EXPECT_EQ(t->subscriptions(), (std::map<std::string, std::uint8_t>{{"b/x", 1}}));

    server.refuseTopicsWithB = false;
    server.dropClient();
    ASSERT_TRUE(server.waitRequests(3));
    EXPECT_THAT(server.requests()[2], ElementsAre("b/x"));
}

// A broker that drops the client right after each CONNACK: the pauses
// between the connections are 1, 2, 4 ... s, up to the longest pause; only a
// connection that stayed up a keep-alive period starts them again from the
// shortest.
TEST(ScriptedAnswers, BackOffSurvivesABrokerThatDropsRightAfterTheConnack) {
    test::CapturedLog logs;
    ScriptedBroker server;
    DrivenClock driven;
    MqttTransportOptions o = driven.options();
    o.reconnectDelayMax = 8s;
    auto t = transportTo(server.uri(), o);
    server.dropAfterConnack = true;
    ASSERT_FALSE(t->Start());

    const std::chrono::seconds pauses[] = {1s, 2s, 4s, 8s, 8s};
    std::map<std::string, int> announced;  // pause lines seen so far, by text
    for (std::size_t i = 0; i < std::size(pauses); ++i) {
        SCOPED_TRACE(i);
        const std::string line = kNextAttemptIn + std::to_string(pauses[i].count()) + " s";
        ASSERT_TRUE(logs.waitLine("DEBU", line, ++announced[line]));
        ASSERT_TRUE(server.waitCloses(i + 1));
        driven.clock.advance(pauses[i] - 1ms);
        driven.clock.awaitWaiters(1);
        EXPECT_EQ(server.connects().size(), i + 1) << "an attempt before the pause was over";
        if (i + 1 == std::size(pauses)) server.dropAfterConnack = false;
        driven.clock.advance(1ms);
        ASSERT_TRUE(server.waitConnects(i + 2));
    }

    // The connection now holds; once it has stayed up a keep-alive period a
    // loss is followed by the shortest pause again.
    ASSERT_TRUE(logs.waitLine("INFO", kEstablishedLine, static_cast<int>(std::size(pauses)) + 1));
    driven.clock.advance(30s);
    ASSERT_TRUE(server.waitPings(1));
    server.dropClient();
    ASSERT_TRUE(logs.waitLine("DEBU", kNextAttemptIn + "1 s", 2)) << "a connection that held resets the pause";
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
        ScriptedBroker server;
        DrivenClock driven;
        auto t = transportTo(server.uri(), driven.options());
        ASSERT_FALSE(t->Start());
        server.sendRaw(c.bytes);
        ASSERT_TRUE(logs.waitLine("ERRO", "<MqttAd> Connection lost with MQTT broker . Error : " + c.error, 1))
            << (logs.matching({"Connection lost"}).empty() ? "" : logs.matching({"Connection lost"})[0]);
        EXPECT_TRUE(server.waitCloses(1)) << "the socket stays open through the pause";
        EXPECT_EQ(server.connects().size(), 1u);
    }
}

// A broker that floods the agent with oversized messages: the network
// thread reads in bounded slices and sends between them, so a publication
// goes out while the flood goes on (Publish waits for the hand-over on the
// manual clock, which never runs out: it returns only once handed over).
TEST(ScriptedAnswers, FloodDoesNotHoldUpAPublication) {
    test::CapturedLog logs;
    ScriptedBroker server;
    DrivenClock driven;
    auto t = transportTo(server.uri(), driven.options());
    ASSERT_FALSE(t->Start());
    server.startFlood();
    const std::string floodLine = "<MqttAd> Message too large, dropped from TOPIC: flood (" +
                                  std::to_string(ScriptedBroker::kFloodPayload) + " bytes, the limit is 262144)";
    ASSERT_TRUE(logs.waitLine("WARN", floodLine, 2)) << "the flood is being read";
    Address a = eventAddress();
    ASSERT_FALSE(t->Publish(a, event("during the flood")));
    ASSERT_TRUE(server.waitPublications(1)) << "the publication waits for the end of a flood that never ends";
    EXPECT_EQ(server.publications()[0], "pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1");
    // The flood goes on after the publication: the agent reads on, and once
    // it has read more than the sockets' buffers can hold (32 messages of
    // 1 MiB; loopback buffers a few MiB), the server must have sent more.
    const auto before = server.floodBytes();
    for (int i = 0; i < 32 && server.floodBytes() <= before; ++i)
        ASSERT_TRUE(logs.waitLine("WARN", floodLine, logs.countLine("WARN", floodLine) + 1));
    EXPECT_GT(server.floodBytes(), before) << "the flood went on";
    server.stopFlood();
    EXPECT_EQ(t->Drain(10s), 0u) << "acknowledged once the flood packet in progress ended";
    EXPECT_TRUE(t->connected());
}

// A broker that closes in the middle of a packet: the line says where.
TEST(ScriptedAnswers, BrokerClosingMidPacketIsNamed) {
    test::CapturedLog logs;
    ScriptedBroker server;
    DrivenClock driven;
    auto t = transportTo(server.uri(), driven.options());
    ASSERT_FALSE(t->Start());
    server.sendRaw({0x30, 0x0A, 0x00, 0x03, 'a', '/', 'b'});  // 7 of 12 bytes
    server.dropClient();
    ASSERT_TRUE(logs.waitLine("ERRO",
                              "<MqttAd> Connection lost with MQTT broker . Error : the broker closed the connection "
                              "in the middle of a PUBLISH packet (7 of 12 bytes)",
                              1));
    EXPECT_TRUE(logs.matching({"Success"}).empty());
}

// Messages above the bound, whatever their QoS and whatever waits for an
// answer meanwhile, are each acknowledged and reported with their own topic
// and size; what comes after them arrives.
TEST(ScriptedAnswers, OversizedMessagesAreAcknowledgedAndNamedWhilePubrelIsPending) {
    test::CapturedLog logs;
    ScriptedBroker server;
    server.holdPubrel = true;
    DrivenClock driven;
    Received received;
    auto t = transportTo(server.uri(), driven.options());
    ASSERT_FALSE(t->Start());
    t->SetMessageHandler(received.handler());
    ASSERT_FALSE(t->Subscribe("#"));

    const std::string big(300 * 1024, 'x');
    server.publish("big/two", big, 2, 1);
    server.publish("big/two", big, 2, 1, true);  // sent again before its PUBREL: not reported twice
    server.publish("big/one", big + "y", 1, 2);
    server.publish("big/zero", big + "yy", 0);
    server.publish("small/two", envelope("cmd.two", "x"), 2, 3);
    server.publish("small/two", envelope("cmd.two", "x"), 2, 3, true);  // a copy: not delivered twice
    server.publish("pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1", envelope("cmd.after", "x"), 1, 4);
    ASSERT_TRUE(server.waitAnswers(6));
    EXPECT_THAT(server.answers(), ElementsAre("PUBREC 1", "PUBREC 1", "PUBACK 2", "PUBREC 3", "PUBREC 3", "PUBACK 4"));
    ASSERT_TRUE(received.waitTopic("pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1"));
    server.releasePubrel(1);
    server.releasePubrel(3);
    ASSERT_TRUE(server.waitAnswers(8));
    EXPECT_THAT(server.answers(), ::testing::IsSupersetOf({"PUBCOMP 1", "PUBCOMP 3"}));

    const auto tooLarge = [&](const std::string& topic, std::size_t size) {
        return logs.countLine("WARN", "<MqttAd> Message too large, dropped from TOPIC: " + topic + " (" +
                                          std::to_string(size) + " bytes, the limit is 262144)");
    };
    EXPECT_EQ(tooLarge("big/two", big.size()), 1);
    EXPECT_EQ(tooLarge("big/one", big.size() + 1), 1);
    EXPECT_EQ(tooLarge("big/zero", big.size() + 2), 1);
    EXPECT_TRUE(logs.matching({"Error processing payload"}).empty());
    const auto seen = received.seen();
    ASSERT_EQ(seen.size(), 1u) << "small/two has no valid address, the rest are dropped";
    EXPECT_EQ(seen[0].msg.Type, "cmd.after");
    EXPECT_EQ(logs.countLine("DEBU", "<MqttAd> New msg from TOPIC: small/two"), 1);
    EXPECT_TRUE(t->connected());
}

TEST(TransportStop, NoThreadOutlivesTheTransport) {
    Broker broker;
    ASSERT_TRUE(broker.running());
    // A sanitizer runtime may start a helper thread with the first thread the
    // process makes; let that happen before counting, and let the joined
    // thread leave first (the sanitizer's helper stays: the bound ends the wait).
    // The process's one timer thread (common/timer.h) serves the
    // transport's deadlines and lives as long as the process: it runs before
    // counting.
    TimerService::shared().schedule(0ms, [] {});
    const int initial = threadCount();
    std::thread([] {}).join();
    const int before = settledThreadCount(initial, 1s);
    {
        auto t = transportTo(broker.uri(), fastOptions());
        ASSERT_FALSE(t->Start());
        ASSERT_FALSE(t->Subscribe("x/y"));
        EXPECT_GT(threadCount(), before);
        t->Stop();
    }
    EXPECT_EQ(settledThreadCount(before), before);
    {
        auto t = transportTo(broker.uri(), fastOptions());  // never started, never stopped
    }
    EXPECT_EQ(settledThreadCount(before), before);
}

// ---- routing to named queues (driven without a broker) ------------------------------

class Routing : public ::testing::Test {
protected:
    void SetUp() override {
        MqttTransportOptions o = fastOptions();
        o.receiveChTimeout = 200ms;
        t = transportTo("tcp://127.0.0.1:1", o);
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

    test::CapturedLog logs;
    Received received;
    std::unique_ptr<MqttTransport> t;
};

TEST_F(Routing, FiltersDecideWhichQueuesGetAMessage) {
    auto all = NewMessageCh();
    auto starred = NewMessageCh();
    auto cmdZigbee = NewMessageCh();
    auto funcOnly = NewMessageCh();
    auto funcBeatsRecord = NewMessageCh();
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

    t->onMessage("pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1", payload("cmd.a", "zigbee"));
    t->onMessage("pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:x/ad:2", payload("cmd.b", "zigbee"));
    t->onMessage("pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1", payload("cmd.a", "zigbee"));
    t->onMessage("pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1", payload("cmd.a", "other"));

    const std::string ad = "@pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1";
    const std::string dev = "@pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:x/ad:2";
    const std::string evt = "@pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1";
    EXPECT_THAT(drain(all), ElementsAre("cmd.a" + ad, "cmd.b" + dev, "cmd.a" + evt, "cmd.a" + ad));
    EXPECT_THAT(drain(starred), ElementsAre("cmd.a" + ad, "cmd.b" + dev, "cmd.a" + evt, "cmd.a" + ad));
    EXPECT_THAT(drain(cmdZigbee), ElementsAre("cmd.a" + ad));
    EXPECT_THAT(drain(funcOnly), ElementsAre("cmd.b" + dev));
    EXPECT_TRUE(drain(funcBeatsRecord).empty());
    EXPECT_TRUE(received.waitFor(4, 0ms));

    // Unregistering: the record applies again once the function is gone,
    // and a queue that is gone gets nothing.
    t->UnregisterFilterFunc("funcBeatsRecord");
    t->UnregisterMessageCh("all");
    t->UnregisterFilter("cmdZigbee");  // no filter left: every message
    t->onMessage("pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1", payload("x", "y"));
    EXPECT_THAT(drain(funcBeatsRecord), ElementsAre("x" + evt));
    EXPECT_TRUE(drain(all).empty());
    EXPECT_THAT(drain(cmdZigbee), ElementsAre("x" + evt));
}

TEST_F(Routing, CrashingFilterIsLoggedAndTheOthersCarryOn) {
    auto crashing = NewMessageCh();
    auto fine = NewMessageCh();
    t->RegisterMessageCh("a-crashing", crashing);
    t->RegisterFilterFunc("a-crashing", [](const std::string&, const Address&, const ZavoMessage&) -> bool {
        throw std::runtime_error("boom");
    });
    t->RegisterMessageCh("b-fine", fine);
    t->onMessage("pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1", payload("cmd.a", "zigbee"));
    EXPECT_EQ(logs.countLine("ERRO", "<MqttAd> Filter CRASHED with error :boom"), 1);
    EXPECT_TRUE(drain(crashing).empty());
    EXPECT_EQ(drain(fine).size(), 1u);
    EXPECT_TRUE(received.waitFor(1, 0ms));
}

TEST_F(Routing, QueueNotReadIsGivenUpAfterTheTimeout) {
    auto small = NewMessageCh(1);
    auto other = NewMessageCh(10);
    t->RegisterMessageCh("small", small);
    t->RegisterMessageCh("other", other);
    t->onMessage("pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1", payload("one", "zigbee"));
    t->onMessage("pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1", payload("two", "zigbee"));
    EXPECT_EQ(logs.countLine("INFO", "<MqttAd> Channel is not read for 0.2"), 1);
    EXPECT_EQ(drain(small).size(), 1u);
    EXPECT_EQ(drain(other).size(), 2u);  // the next queue still got both
}

TEST_F(Routing, AddressErrorsDropAndPayloadErrorsSkipOnlyTheHandler) {
    auto q = NewMessageCh();
    t->RegisterMessageCh("q", q);
    const struct {
        const char* topic;
    } badTopics[] = {{"pt:j1//mt:cmd"}, {"pt:j1/mt:cmd/"}, {"pt:j1/cmd"}, {"pt:j1/mt:a:b"}};
    for (const auto& c : badTopics) t->onMessage(c.topic, payload("x", "y"));
    EXPECT_EQ(logs.countLine("ERRO", "<MqttAd> Error processing address :Incorrectly formatted address"), 4);
    EXPECT_TRUE(drain(q).empty());

    t->onMessage("pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1", R"({"type":"t","serv":"s","val_t":"int","val":1.5})");
    EXPECT_EQ(logs.countLine("DEBU", R"({"type":"t","serv":"s","val_t":"int","val":1.5})"), 1);
    EXPECT_EQ(logs.matching({"<MqttAd> Error processing payload :"}).size(), 1u);
    EXPECT_EQ(drain(q).size(), 1u);
    EXPECT_FALSE(received.waitFor(1, 0ms));
}

TEST_F(Routing, ReceivedTextIsLoggedWithoutForgedLinesAndBounded) {
    t->onMessage("pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1", "not json\nFATA[2026] forged");
    EXPECT_EQ(logs.countLine("DEBU", "not json\\x0aFATA[2026] forged"), 1);
    for (const auto& l : logs.lines()) EXPECT_EQ(l.find('\n'), std::string::npos) << "one line per event";

    const std::string big(5000, 'x');
    t->onMessage("pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1", big);
    EXPECT_EQ(logs.countLine("DEBU", std::string(4096, 'x') + "... (5000 bytes)"), 1);
}

// The reader's error quotes the bad token; the line shows a bounded,
// printable part of it.
TEST_F(Routing, ReaderErrorIsLoggedBoundedAndPrintable) {
    const std::string token = "\"" + std::string(100000, 'x') + "\xff\"";
    t->onMessage("pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1",
                 R"({"type":"t","serv":"s","val_t":"string","val":)" + token + "}");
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
    t->onMessage("pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1", payload("bad", "zigbee"));
    t->onMessage("pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1", payload("good", "zigbee"));
    EXPECT_EQ(logs.countLine("ERRO", "<MqttAd> Message handler CRASHED with error :handler broke"), 1);
    ASSERT_TRUE(received.waitFor(1, 0ms));
    EXPECT_EQ(received.seen()[0].msg.Type, "good");
}

// ---- global topic prefix --------------------------------------------------------

void sitePrefix(MqttTransportOptions& o) { o.globalTopicPrefix = "site7"; }
using Prefixed = ConnectedWith<sitePrefix>;

TEST_F(Prefixed, PrefixIsAddedAndRemoved) {
    ASSERT_FALSE(t->Subscribe("pt:j1/mt:cmd/#"));
    ASSERT_FALSE(t->Subscribe("/x"));
    EXPECT_EQ(t->subscriptions(), (std::map<std::string, std::uint8_t>{{"site7/pt:j1/mt:cmd/#", 1}, {"site7/x", 1}}));

    ASSERT_TRUE(peer.subscribe("site7/pt:j1/mt:evt/#", 1));
    Address a;
    a.MsgType = "evt";
    a.ResourceType = "ad";
    a.ResourceName = "zigbee";
    a.ResourceAddress = "1";
    ASSERT_FALSE(
        t->Publish(a, NewMessage("evt.x", "zigbee", "string", std::string("v"), Props{}, std::nullopt, nullptr)));
    auto got = peer.waitMessage(5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->topic, "site7/pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1");

    ASSERT_TRUE(peer.publish("site7/pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1", envelope("cmd.x", "v")));
    ASSERT_TRUE(received.waitFor(1));
    EXPECT_EQ(received.seen()[0].topic, "pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1");
    EXPECT_EQ(received.seen()[0].addr.GlobalPrefix, "");
}

// ---- the receive queue -------------------------------------------------------------

void smallReceiveQueue(MqttTransportOptions& o) { o.receiveQueueDepth = 2; }
using SmallReceiveQueue = ConnectedWith<smallReceiveQueue>;

TEST_F(SmallReceiveQueue, FullQueueDropsWithALineAndKeepsOrder) {
    std::mutex gate;
    std::unique_lock hold(gate);
    received.onCall = [&](const ZavoMessage& m) {
        if (m.Value == Value(std::string("0"))) std::lock_guard pass(gate);
    };
    ASSERT_FALSE(t->Subscribe("pt:j1/mt:cmd/#"));
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(peer.publish("pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1", envelope("n", std::to_string(i))));
    ASSERT_TRUE(logs.waitLine(
        "WARN", "<MqttAd> Receive queue full, message dropped from TOPIC: pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1", 1));
    // The network thread is still serving: a subscription gets its answer.
    ASSERT_FALSE(t->Subscribe("other/topic"));
    hold.unlock();

    // Every message is either delivered or dropped with a line.
    const std::string dropLine =
        "<MqttAd> Receive queue full, message dropped from TOPIC: pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (static_cast<int>(received.seen().size()) + logs.countLine("WARN", dropLine) < 10 &&
           std::chrono::steady_clock::now() < deadline)
        received.waitFor(received.seen().size() + 1, 50ms);
    auto seen = received.seen();
    EXPECT_EQ(static_cast<int>(seen.size()) + logs.countLine("WARN", dropLine), 10);
    // At least the two the queue holds; a third when the handler had taken the
    // first one before the queue filled up.
    EXPECT_GE(seen.size(), 2u);
    int last = -1;
    for (const auto& s : seen) {
        int v = std::stoi(std::get<std::string>(s.msg.Value));
        EXPECT_GT(v, last);  // arrival order kept among the delivered
        last = v;
    }
}

}  // namespace
}  // namespace mp::zavo
