// The adapter's messaging service against a real mosquitto broker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "adapter/messaging_service.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/timer.h"
#include "support/broker.h"
#include "support/captured_log.h"
#include "support/mqtt_peer.h"

namespace mp::adapter {
namespace {

using namespace std::chrono_literals;
using test::Broker;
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

ServiceOptions optionsFor(const Broker& broker, std::vector<std::chrono::seconds>* sleeps = nullptr) {
    ServiceOptions o;
    o.brokerUri = broker.uri();
    o.transport.sleep = [sleeps](std::chrono::seconds d) {
        if (sleeps) sleeps->push_back(d);
    };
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

TEST(MessagingServiceInit, FailsAfterTheRetriesWhenTheBrokerIsDown) {
    test::CapturedLog logs;
    Broker broker(false);
    std::vector<std::chrono::seconds> sleeps;
    CommandHandOver commands;
    MessagingService service(commands, optionsFor(broker, &sleeps));
    Err err = service.Init();
    ASSERT_TRUE(err);
    EXPECT_THAT(err.text(), ::testing::StartsWith("could not start MQTT client: "));
    EXPECT_THAT(err.text(), HasSubstr("Connection refused"));
    EXPECT_EQ(sleeps.size(), 9u);
    EXPECT_TRUE(logs.matching({"Subscribing to topic"}).empty());
    auto configuring = logs.matching({"Configuring MQTT client"});
    ASSERT_EQ(configuring.size(), 1u);
    EXPECT_EQ(field(configuring[0], "service"), "zavo");
}

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker.running());
        service = std::make_unique<MessagingService>(commands, optionsFor(broker));
        ASSERT_FALSE(service->Init());
        ASSERT_TRUE(peer.connect(broker.port()));
    }
    void TearDown() override {
        if (service) service->Stop();
    }

    test::CapturedLog logs;
    Broker broker;
    CommandHandOver commands;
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
    service->SendAdapterStateReport("STARTING");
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
    service->SendAdapterStateReport("STARTING");
    auto again = peer.waitMessage(5s);
    ASSERT_TRUE(again);
    EXPECT_NE(nlohmann::ordered_json::parse(again->payload)["uid"], j["uid"]);
}

TEST_F(ServiceTest, DeviceCommandIsLoggedAndHandedOver) {
    std::optional<MessageRef> taken;
    std::thread consumer([&] { taken = commands.receiveFor(10s); });
    const std::string payload = command("cmd.binary.set");
    ASSERT_TRUE(peer.publish("pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:lamp/ad:7", payload));
    consumer.join();
    ASSERT_TRUE(taken && *taken);
    const Message& m = **taken;
    EXPECT_EQ(m.address->ResourceAddress, "1");
    EXPECT_EQ(m.address->ServiceName, "lamp");
    EXPECT_EQ(m.address->ServiceAddress, "7");
    EXPECT_EQ(m.envelope->Type, "cmd.binary.set");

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
    std::optional<MessageRef> taken;
    std::thread consumer([&] { taken = commands.receiveFor(10s); });
    ASSERT_TRUE(peer.publish("pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1", command("cmd.network.get_all_nodes")));
    consumer.join();
    ASSERT_TRUE(taken && *taken);
    EXPECT_EQ((*taken)->envelope->Type, "cmd.network.get_all_nodes");
    EXPECT_EQ((*taken)->address->ResourceType, "ad");
}

// The hand-over's waits run on a manual clock: a command is dropped when
// the clock reaches the bound, not a moment before.
TEST(CommandHandOver, CommandNobodyTakesIsDroppedAndLaterOnesStillArrive) {
    test::CapturedLog logs;
    Broker broker;
    ASSERT_TRUE(broker.running());
    ManualClock clock;
    CommandHandOver commands(clock);
    MessagingService service(commands, optionsFor(broker));  // offers for 300 ms, then 100 ms
    ASSERT_FALSE(service.Init());
    MqttPeer peer;
    ASSERT_TRUE(peer.connect(broker.port()));

    const std::string dropLine = "ZAVO command not taken by any consumer, dropped";
    ASSERT_TRUE(peer.publish("pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1", command("first")));
    ASSERT_TRUE(clock.awaitWaiters(1));  // the delivery thread offers it
    clock.advance(299ms);
    ASSERT_TRUE(clock.awaitWaiters(1));
    EXPECT_TRUE(logs.matching({dropLine}).empty()) << "dropped before the bound";
    clock.advance(1ms);
    ASSERT_TRUE(logs.waitFor(dropLine, 10s));
    // While nobody reads, the next command is dropped after a short look.
    ASSERT_TRUE(peer.publish("pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:lamp/ad:7", command("second")));
    ASSERT_TRUE(clock.awaitWaiters(1));
    clock.advance(100ms);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (logs.matching({dropLine}).size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    auto dropped = logs.matching({dropLine});
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_TRUE(isLevel(dropped[0], "WARN"));
    EXPECT_EQ(field(dropped[0], "type"), "first");
    EXPECT_EQ(field(dropped[0], "topic"), "pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1");
    EXPECT_EQ(field(dropped[0], "service"), "zavo");
    EXPECT_EQ(field(dropped[1], "type"), "second");
    EXPECT_EQ(field(dropped[1], "topic"), "pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:lamp/ad:7");

    // A consumer that waits gets the next one.
    // (A future, not a thread: a failed assertion below still waits for it.)
    auto consumer = std::async(std::launch::async, [&] { return commands.receiveFor(10s); });
    ASSERT_TRUE(clock.awaitWaiters(1));  // it waits before the command comes
    ASSERT_TRUE(peer.publish("pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1", command("third")));
    if (consumer.wait_for(10s) != std::future_status::ready) clock.advance(10s);  // lets a failed test end
    const std::optional<MessageRef> taken = consumer.get();
    ASSERT_TRUE(taken && *taken);
    EXPECT_EQ((**taken).envelope->Type, "third");
    EXPECT_EQ(logs.matching({dropLine}).size(), 2u);
    service.Stop();
}

// A sender's uid and type reach the log lines bounded and printable.
TEST_F(ServiceTest, UidAndTypeAreLoggedBoundedAndPrintable) {
    const std::string type = "cmd.x\\n\\u001b[31mFATA\\u009b" + std::string(5000, 't');
    const std::string uid = std::string(5000, 'u');
    ASSERT_TRUE(peer.publish("pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1",
                             R"({"type":")" + type + R"(","serv":"zigbee","val_t":"null","uid":")" + uid + R"("})"));
    ASSERT_TRUE(logs.waitFor("ZAVO command not taken by any consumer, dropped", 10s));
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
    ASSERT_TRUE(peer.publish("pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1", "{not json"));
    ASSERT_TRUE(logs.waitFor("<MqttAd> Error processing payload :", 10s));
    EXPECT_FALSE(commands.receiveFor(200ms));
    EXPECT_TRUE(logs.matching({"Received ZAVO message"}).empty());
}

// Before the process ends: a report the broker acknowledged costs no wait
// and no line; one it never acknowledged is waited for at most the bound and
// named in an error line with its topic. The service runs on a manual clock,
// so "no wait" means returning while time stands still, and the bound is
// reached by moving time, not by sleeping.
TEST(MessagingServiceExit, ReportsNotDeliveredAreNamedBeforeTheExit) {
    test::CapturedLog logs;
    Broker broker;
    ASSERT_TRUE(broker.running());
    ManualClock clock;
    TimerService timers(clock);  // outlives the service
    CommandHandOver commands;
    ServiceOptions o = optionsFor(broker);
    o.transport.timers = &timers;
    MessagingService service(commands, o);
    ASSERT_FALSE(service.Init());
    MqttPeer peer;
    ASSERT_TRUE(peer.connect(broker.port()));
    ASSERT_TRUE(peer.subscribe("pt:j1/mt:evt/#", 1));
    service.SendAdapterStateReport("STARTING");
    ASSERT_TRUE(peer.waitMessage(5s));
    auto acknowledged = std::async(std::launch::async, [&] { service.ReportUndelivered(); });
    ASSERT_EQ(acknowledged.wait_for(10s), std::future_status::ready) << "waited although nothing was left";
    EXPECT_TRUE(logs.matching({"not delivered"}).empty());

    broker.pause();  // takes the report, never acknowledges it
    service.SendAdapterStateReport("STARTING");
    auto exiting = std::async(std::launch::async, [&] { service.ReportUndelivered(); });
    // Two wait on the clock: the exit, and the MQTT network thread polling
    // towards the keep-alive. No ASSERT until time has passed the bound, so
    // that a failure here still lets the exit end.
    EXPECT_TRUE(clock.awaitWaiters(2));
    clock.advance(o.exitDrainBound - 1ms);
    EXPECT_TRUE(clock.awaitWaiters(2));
    EXPECT_EQ(exiting.wait_for(0s), std::future_status::timeout) << "gave up before the bound";
    clock.advance(1ms);
    ASSERT_EQ(exiting.wait_for(10s), std::future_status::ready) << "waited past the bound";
    broker.resume();
    const auto lines = logs.matching({"not delivered"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(isLevel(lines[0], "ERRO"));
    EXPECT_THAT(lines[0], HasSubstr("<MqttAd> Exiting before the broker acknowledged, message not delivered to TOPIC: "
                                    "pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1"));
    service.ReportUndelivered();
    EXPECT_EQ(logs.matching({"not delivered"}).size(), 1u) << "each is named once";
    service.Stop();
}

TEST_F(ServiceTest, StopDisconnects) {
    ASSERT_TRUE(service->transport()->connected());
    service->Stop();
    auto stopping = logs.matching({"Stopping MQTT client"});
    ASSERT_EQ(stopping.size(), 1u);
    EXPECT_TRUE(isLevel(stopping[0], "INFO"));
    EXPECT_EQ(field(stopping[0], "service"), "zavo");
    EXPECT_FALSE(service->transport()->connected());
}

TEST(MessagingServiceDeathTest, StateReportWithoutTransportIsFatal) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    CommandHandOver commands;
    MessagingService service(commands);
    EXPECT_EXIT(
        {
            log::setSink(nullptr);
            service.SendAdapterStateReport("STARTING");
        },
        testing::ExitedWithCode(1),
        "Couldn't sent ZAVO state report event.*error.*=\"MQTT client is not initialised\"");
}

TEST(MessagingServiceProcess, ServiceUsesTheProcessHandOverPoint) {
    EXPECT_EQ(&adapter::Service().commands(), &Commands());
    EXPECT_EQ(adapter::Service().transport(), nullptr);  // nothing made before Init
}

}  // namespace
}  // namespace mp::adapter
