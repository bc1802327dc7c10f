// The adapter's messaging service: against a real mosquitto broker on the
// steady clock, and against the scripted broker on the same loop and a
// virtual clock where the test checks its waits exactly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "adapter/messaging_service.h"
#include "common/fatal.h"
#include "common/log.h"
#include "loop/clock.h"
#include "loop/descriptors.h"
#include "loop/loop.h"
#include "support/broker.h"
#include "support/broker_net.h"
#include "support/captured_log.h"
#include "support/mqtt_peer.h"
#include "support/scripted_broker.h"

namespace mp::adapter {
namespace {

using namespace std::chrono_literals;
using test::Broker;
using test::driveUntil;
using test::MqttPeer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The printed value of a field: bare, or quoted with escapes.
std::optional<std::string> field(const std::string& line, const std::string& key) {
    const auto fields = test::CapturedLog::parse(line).fields;
    auto it = fields.find(key);
    if (it == fields.end()) return std::nullopt;
    return it->second;
}

bool isLevel(const std::string& line, const char* tag) { return test::CapturedLog::parse(line).level == tag; }

const std::regex kUidShape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
const std::regex kCtimeShape(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,3})?[+-]\d\d:\d\d$)");

const std::string kAdapterTopic = "pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1";
const std::string kLampTopic = "pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:lamp/ad:7";

ServiceOptions optionsFor(const std::string& uri) {
    ServiceOptions o;
    o.brokerUri = uri;
    o.transport.connectTimeout = 3s;
    o.transport.subscribeTimeout = 3s;
    o.handOverBound = 300ms;
    o.absentConsumerWait = 100ms;
    o.exitDrainBound = 1s;
    return o;
}

std::string command(const std::string& type) {
    return zavo::Marshal(
               zavo::NewMessage(type, "zigbee", "string", std::string("v"), zavo::Props{}, std::nullopt, nullptr))
        .value;
}

// The service and the scripted broker on one loop, on a virtual clock.
struct VirtualBus {
    loop::VirtualClock clock;
    loop::SystemDescriptors system{clock};
    test::BrokerNet net{system};
    loop::Loop loop{clock, net};
    test::ScriptedBroker broker{loop, net};
    CommandHandOver commands{loop};
};

// A consumer of the hand-over point, as a task: what it took, and when.
struct Consumer {
    std::vector<MessageRef> taken;
    std::vector<loop::TimePoint> at;
    static loop::Task<void> take(loop::Loop& loop, CommandHandOver& point, Consumer& self, loop::Duration bound) {
        std::optional<MessageRef> m = co_await point.receive(loop.now() + bound);
        if (m) {
            self.taken.push_back(*m);
            self.at.push_back(loop.now());
        }
    }
};

// Nobody listens: Init takes Start's nine attempts and their pauses of
// 1 + 4 + ... + 81 s, then fails with the last attempt's error.
TEST(MessagingServiceInit, FailsAfterTheRetriesWhenTheBrokerIsDown) {
    test::CapturedLog logs;
    VirtualBus bus;
    bus.broker.accepting = false;
    MessagingService service(bus.loop, bus.commands, optionsFor(bus.broker.uri()));
    const Err err = bus.loop.run(service.Init());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "could not start MQTT client: network error: connect to 127.0.0.1:1883: Connection refused");
    EXPECT_EQ(bus.clock.elapsed(), 285s);
    EXPECT_EQ(logs.matching({"retrying after"}).size(), 9u);
    EXPECT_TRUE(logs.matching({"Subscribing to topic"}).empty());
    auto configuring = logs.matching({"Configuring MQTT client"});
    ASSERT_EQ(configuring.size(), 1u);
    EXPECT_EQ(field(configuring[0], "service"), "zavo");
}

// Against a real mosquitto.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker.running());
        service = std::make_unique<MessagingService>(loop, commands, optionsFor(broker.uri()));
        ASSERT_FALSE(loop.run(service->Init()));
        ASSERT_TRUE(peer.connect(broker.port()));
    }
    void TearDown() override {
        if (service) loop.run(service->Stop());
    }
    // The next command a consumer takes, within 10 s.
    std::optional<MessageRef> nextCommand() {
        Consumer consumer;
        loop.run(Consumer::take(loop, commands, consumer, 10s));
        if (consumer.taken.empty()) return std::nullopt;
        return consumer.taken[0];
    }

    test::CapturedLog logs;
    Broker broker;
    loop::SteadyClock clock;
    loop::SystemDescriptors system;
    loop::Loop loop{clock, system};
    CommandHandOver commands{loop};
    std::unique_ptr<MessagingService> service;
    MqttPeer peer;
};

TEST_F(ServiceTest, InitSubscribesTheTwoCommandTopicsInOrder) {
    auto subscribing = logs.matching({"<MqttAd> Subscribing to topic:"});
    ASSERT_EQ(subscribing.size(), 2u);
    EXPECT_THAT(subscribing[0], HasSubstr("topic:pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1 "));
    EXPECT_THAT(subscribing[1], HasSubstr("topic:pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/+/+ "));
    EXPECT_EQ(service->transport()->subscriptions(),
              (std::map<std::string, std::uint8_t>{{"pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1", 1},
                                                   {"pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/+/+", 1}}));
    EXPECT_TRUE(logs.matching({"Can't subscribe"}).empty());
}

TEST_F(ServiceTest, StartingReportReachesAnotherClient) {
    ASSERT_TRUE(peer.subscribe("pt:j1/mt:evt/#", 1));
    ASSERT_FALSE(loop.run(service->SendAdapterStateReport("STARTING")));
    auto got = peer.waitMessage(5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->topic, "pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1");
    EXPECT_EQ(got->qos, 1);
    EXPECT_FALSE(got->retain);

    auto j = nlohmann::ordered_json::parse(got->payload);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_THAT(keys, ElementsAre("type", "serv", "val_t", "val", "tags", "props", "ver", "corid", "ctime", "uid"));
    EXPECT_EQ(j["type"], "evt.state.report");
    EXPECT_EQ(j["serv"], "zigbee");
    EXPECT_EQ(j["val_t"], "string");
    EXPECT_EQ(j["val"], "STARTING");
    EXPECT_TRUE(j["tags"].is_null());
    EXPECT_EQ(j["props"].dump(), "{}");
    EXPECT_EQ(j["ver"], "1");
    EXPECT_EQ(j["corid"], "");
    EXPECT_TRUE(std::regex_match(j["ctime"].get<std::string>(), kCtimeShape)) << j["ctime"];
    EXPECT_TRUE(std::regex_match(j["uid"].get<std::string>(), kUidShape)) << j["uid"];
    EXPECT_EQ(got->payload.find(' '), std::string::npos) << "compact text";

    // A second report has a new id.
    ASSERT_FALSE(loop.run(service->SendAdapterStateReport("STARTING")));
    auto again = peer.waitMessage(5s);
    ASSERT_TRUE(again);
    EXPECT_NE(nlohmann::ordered_json::parse(again->payload)["uid"], j["uid"]);
}

TEST_F(ServiceTest, DeviceCommandIsLoggedAndHandedOver) {
    const std::string payload = command("cmd.binary.set");
    ASSERT_TRUE(peer.publish(kLampTopic, payload));
    const auto taken = nextCommand();
    ASSERT_TRUE(taken && *taken);
    const Message& m = **taken;
    EXPECT_EQ(m.address->ResourceAddress, "1");
    EXPECT_EQ(m.address->ServiceName, "lamp");
    EXPECT_EQ(m.address->ServiceAddress, "7");
    EXPECT_EQ(m.envelope->Type, "cmd.binary.set");
    EXPECT_FALSE(m.retained);

    auto lines = logs.matching({"Received ZAVO message"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(isLevel(lines[0], "DEBU"));
    const auto sent = nlohmann::ordered_json::parse(payload);
    EXPECT_EQ(field(lines[0], "uid"), sent["uid"].get<std::string>());
    EXPECT_EQ(field(lines[0], "type"), "cmd.binary.set");
    EXPECT_EQ(field(lines[0], "version"), "");  // decoding does not read "ver"
    EXPECT_EQ(field(lines[0], "created_at"), sent["ctime"].get<std::string>());
    EXPECT_EQ(field(lines[0], "service"), "zavo");
}

TEST_F(ServiceTest, AdapterCommandIsHandedOver) {
    ASSERT_TRUE(peer.publish(kAdapterTopic, command("cmd.network.get_all_nodes")));
    const auto taken = nextCommand();
    ASSERT_TRUE(taken && *taken);
    EXPECT_EQ((*taken)->envelope->Type, "cmd.network.get_all_nodes");
    EXPECT_EQ((*taken)->address->ResourceType, "ad");
}

// A stored (retained) command comes again at every subscription: the
// record a consumer takes says so.
TEST_F(ServiceTest, RetainedCommandIsHandedOverMarkedAsSuch) {
    ASSERT_TRUE(peer.publish("pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:lamp/ad:8", command("cmd.stored"), 1, true));
    // A second service subscribes after the command was stored.
    CommandHandOver second(loop);
    MessagingService late(loop, second, optionsFor(broker.uri()));
    ASSERT_FALSE(loop.run(late.Init()));
    Consumer consumer;
    loop.run(Consumer::take(loop, second, consumer, 10s));
    ASSERT_EQ(consumer.taken.size(), 1u);
    EXPECT_EQ(consumer.taken[0]->envelope->Type, "cmd.stored");
    EXPECT_TRUE(consumer.taken[0]->retained);
    ASSERT_TRUE(peer.publish("pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:lamp/ad:8", "", 1, true));  // forgotten again
    loop.run(late.Stop());
}

// The hand-over's waits on the loop's clock: a command nobody takes is
// dropped when the clock reaches the bound, not a moment before; while
// nobody takes any, the next one is dropped after the short wait; a
// consumer that waits gets the next one.
TEST(CommandHandOver, CommandNobodyTakesIsDroppedAndLaterOnesStillArrive) {
    test::CapturedLog logs;
    VirtualBus bus;
    MessagingService service(bus.loop, bus.commands, optionsFor(bus.broker.uri()));  // 300 ms, then 100 ms
    ASSERT_FALSE(bus.loop.run(service.Init()));
    const auto start = bus.loop.now();

    const std::string dropLine = "ZAVO command not taken by any consumer, dropped";
    bus.broker.publish(kAdapterTopic, command("first"), 1, 1);
    bus.loop.runUntil(start + 300ms - 1ms);
    EXPECT_TRUE(logs.matching({dropLine}).empty()) << "dropped before the bound";
    bus.loop.runUntil(start + 300ms);
    EXPECT_EQ(logs.matching({dropLine}).size(), 1u);
    bus.broker.publish(kLampTopic, command("second"), 1, 2);
    bus.loop.runUntil(start + 400ms - 1ms);
    EXPECT_EQ(logs.matching({dropLine}).size(), 1u);
    bus.loop.runUntil(start + 400ms);
    auto dropped = logs.matching({dropLine});
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_TRUE(isLevel(dropped[0], "WARN"));
    EXPECT_EQ(field(dropped[0], "type"), "first");
    EXPECT_EQ(field(dropped[0], "topic"), kAdapterTopic);
    EXPECT_EQ(field(dropped[0], "service"), "zavo");
    EXPECT_EQ(field(dropped[1], "type"), "second");
    EXPECT_EQ(field(dropped[1], "topic"), kLampTopic);

    // A consumer that waits gets the next one, at once.
    Consumer consumer;
    bus.loop.detach(Consumer::take(bus.loop, bus.commands, consumer, 10s));
    bus.loop.runUntil(start + 1s);
    bus.broker.publish(kAdapterTopic, command("third"), 1, 3);
    bus.loop.runReady();
    ASSERT_EQ(consumer.taken.size(), 1u);
    EXPECT_EQ(consumer.taken[0]->envelope->Type, "third");
    EXPECT_EQ(consumer.at[0], start + 1s);
    EXPECT_EQ(logs.matching({dropLine}).size(), 2u);
    bus.loop.run(service.Stop());
}

// A sender's uid and type reach the log lines bounded and printable.
TEST_F(ServiceTest, UidAndTypeAreLoggedBoundedAndPrintable) {
    const std::string type = "cmd.x\\n\\u001b[31mFATA\\u009b" + std::string(5000, 't');
    const std::string uid = std::string(5000, 'u');
    ASSERT_TRUE(peer.publish(kAdapterTopic,
                             R"({"type":")" + type + R"(","serv":"zigbee","val_t":"null","uid":")" + uid + R"("})"));
    ASSERT_TRUE(
        driveUntil(loop, [&] { return !logs.matching({"ZAVO command not taken by any consumer, dropped"}).empty(); }));
    for (const char* line : {"Received ZAVO message", "ZAVO command not taken by any consumer, dropped"}) {
        auto lines = logs.matching({line});
        ASSERT_EQ(lines.size(), 1u) << line;
        const std::string& l = lines[0];
        EXPECT_EQ(l.find('\n'), std::string::npos) << l;  // one line per event
        EXPECT_LT(l.size(), 1000u) << line;
        EXPECT_THAT(field(l, "type"),
                    ::testing::Optional(::testing::StartsWith("cmd.x\\x0a\\x1b[31mFATA\\xc2\\x9bttt")));
        EXPECT_THAT(field(l, "type"), ::testing::Optional(::testing::EndsWith("... (5017 bytes)")));
        EXPECT_THAT(field(l, "uid"), ::testing::Optional(std::string(256, 'u') + "... (5000 bytes)"));
    }
}

TEST_F(ServiceTest, UndecodableCommandIsNeitherLoggedNorHandedOver) {
    ASSERT_TRUE(peer.publish(kAdapterTopic, "{not json"));
    ASSERT_TRUE(driveUntil(loop, [&] { return !logs.matching({"<MqttAd> Error processing payload :"}).empty(); }));
    Consumer consumer;
    loop.run(Consumer::take(loop, commands, consumer, 200ms));
    EXPECT_TRUE(consumer.taken.empty());
    EXPECT_TRUE(logs.matching({"Received ZAVO message"}).empty());
}

// Before the process ends: a report the broker acknowledged costs no wait
// and no line; one it never acknowledged is waited for exactly the bound
// and named in an error line with its topic.
TEST(MessagingServiceExit, ReportsNotDeliveredAreNamedBeforeTheExit) {
    test::CapturedLog logs;
    VirtualBus bus;
    const ServiceOptions o = optionsFor(bus.broker.uri());
    MessagingService service(bus.loop, bus.commands, o);
    ASSERT_FALSE(bus.loop.run(service.Init()));
    ASSERT_FALSE(bus.loop.run(service.SendAdapterStateReport("STARTING")));
    bus.loop.runReady();
    auto start = bus.loop.now();
    bus.loop.run(service.ReportUndelivered());
    EXPECT_EQ(bus.loop.now(), start) << "waited although nothing was left";
    EXPECT_TRUE(logs.matching({"not delivered"}).empty());

    bus.broker.acknowledgePublications = false;  // takes the report, never acknowledges it
    ASSERT_FALSE(bus.loop.run(service.SendAdapterStateReport("STARTING")));
    start = bus.loop.now();
    bus.loop.run(service.ReportUndelivered());
    EXPECT_EQ(bus.loop.now() - start, o.exitDrainBound);
    const auto lines = logs.matching({"not delivered"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(isLevel(lines[0], "ERRO"));
    EXPECT_THAT(lines[0], HasSubstr("<MqttAd> Exiting before the broker acknowledged, message not delivered to TOPIC: "
                                    "pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1"));
    bus.loop.run(service.ReportUndelivered());
    EXPECT_EQ(logs.matching({"not delivered"}).size(), 1u) << "each is named once";
    bus.loop.run(service.Stop());
}

TEST_F(ServiceTest, StopDisconnects) {
    ASSERT_TRUE(service->transport()->connected());
    loop.run(service->Stop());
    auto stopping = logs.matching({"Stopping MQTT client"});
    ASSERT_EQ(stopping.size(), 1u);
    EXPECT_TRUE(isLevel(stopping[0], "INFO"));
    EXPECT_EQ(field(stopping[0], "service"), "zavo");
    EXPECT_FALSE(service->transport()->connected());
}

// A report that cannot be published ends the process: the service returns
// the error with its fatal line, which only the program writes.
TEST(MessagingServiceReport, StateReportWithoutTransportCarriesItsFatalLine) {
    test::CapturedLog logs;
    VirtualBus bus;
    MessagingService service(bus.loop, bus.commands);
    const Err err = bus.loop.run(service.SendAdapterStateReport("STARTING"));
    ASSERT_TRUE(err.isFatal());
    EXPECT_EQ(err.text(), "Couldn't sent ZAVO state report event: MQTT client is not initialised");
    const FatalLine* line = err.fatalLine();
    EXPECT_EQ(line->context, &log::zavo());
    EXPECT_EQ(line->message, "Couldn't sent ZAVO state report event");
    ASSERT_EQ(line->fields.size(), 1u);
    EXPECT_EQ(line->fields[0].key, "error");
    EXPECT_EQ(line->fields[0].value, "MQTT client is not initialised");
    EXPECT_TRUE(logs.lines().empty()) << "nothing is written by the service itself";
}

}  // namespace
}  // namespace mp::adapter
