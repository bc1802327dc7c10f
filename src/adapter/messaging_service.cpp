/*
 * Connects the adapter to the bus over MQTT. Init creates and starts the transport, installs
 * handler as its message callback and then subscribes to the adapter and device command topics.
 * handler wraps each received envelope in a Message and hands it to the command consumer under a
 * deadline. SendAdapterStateReport publishes on the fixed address set in the constructor.
 * ReportUndelivered and Stop act only once Init has created a transport, and consumerAbsent_
 * carries over from one handler call to the next.
 */
#include "adapter/messaging_service.h"

#include "common/fatal.h"
#include "common/log.h"
#include "common/printable.h"
#include "zavo/message.h"

namespace mp::adapter {
namespace {

// How much of a received envelope's text field (uid, type, ...) a log line
// shows: far more than any id or type of this bus.
constexpr std::size_t kFieldBytes = 256;

}  // namespace

MessagingService::MessagingService(loop::Loop& loop, CommandHandOver& commands, ServiceOptions options)
    : loop_(loop), commands_(commands), opts_(std::move(options)) {
    // The state report address is fixed here, once, and every SendAdapterStateReport publishes to
    // it.
    stateReportAddr_.MsgType = "evt";
    stateReportAddr_.ResourceType = "ad";
    stateReportAddr_.ResourceName = "zigbee";
    stateReportAddr_.ResourceAddress = "1";
}

MessagingService::~MessagingService() = default;

loop::Task<Err> MessagingService::Init() {
    log::zavo().info("Configuring MQTT client");
    transport_ = zavo::NewMqttTransport(loop_, opts_.brokerUri, "zigbee", "", "", true, 1, 1, opts_.transport);
    Err started = co_await transport_->Start();
    if (started) co_return error("could not start MQTT client: " + started.text());
    // The handler is set only after Start succeeds, and before the two subscriptions, so the
    // command topics are subscribed only once a handler is in place.
    transport_->SetMessageHandler(
        [this](std::string topic, zavo::AddressRef addr, zavo::EnvelopeRef msg, std::string payload, bool retained) {
            return handler(std::move(topic), std::move(addr), std::move(msg), std::move(payload), retained);
        });
    // Refusals are logged by the transport and do not fail Init.
    (void)co_await transport_->Subscribe(kAdapterCommandTopic);
    (void)co_await transport_->Subscribe(kDeviceCommandTopic);
    co_return Err{};
}

loop::Task<void> MessagingService::handler(std::string topic, zavo::AddressRef addr, zavo::EnvelopeRef msg, std::string,
                                           bool retained) {
    log::zavo().debug("Received ZAVO message", {log::f("uid", printable(msg->UID, kFieldBytes)),
                                                log::f("type", printable(msg->Type, kFieldBytes)),
                                                log::f("version", printable(msg->Version, kFieldBytes)),
                                                log::f("created_at", printable(msg->CreationTime, kFieldBytes))});
    auto command = std::make_shared<const Message>(Message{msg, std::move(addr), retained});
    // A command nobody takes must not stop the delivery of later messages:
    // it is dropped after a bounded wait with a line saying so.
    const auto bound = consumerAbsent_ ? opts_.absentConsumerWait : opts_.handOverBound;
    const bool taken = co_await commands_.send(std::move(command), loop_.now() + bound);
    consumerAbsent_ = !taken;
    if (!taken)
        log::zavo().warn("ZAVO command not taken by any consumer, dropped",
                         {log::f("topic", printable(topic)), log::f("uid", printable(msg->UID, kFieldBytes)),
                          log::f("type", printable(msg->Type, kFieldBytes))});
}

loop::Task<Err> MessagingService::SendAdapterStateReport(std::string state) {
    auto msg = zavo::NewMessage("evt.state.report", "zigbee", "string", std::move(state), zavo::Props{}, std::nullopt,
                                nullptr);
    // Starts as an error, so a call made before Init created a transport takes the fatal path too.
    Err err = error("MQTT client is not initialised");
    if (transport_) err = co_await transport_->Publish(stateReportAddr_, msg);
    if (err) co_return fatal(log::zavo(), "Couldn't sent ZAVO state report event", {log::f("error", err.text())});
    co_return Err{};
}

loop::Task<void> MessagingService::ReportUndelivered() {
    // Waits at most exitDrainBound, and does nothing if Init never created a transport.
    if (transport_) (void)co_await transport_->Drain(opts_.exitDrainBound);
}

loop::Task<void> MessagingService::Stop() {
    log::zavo().info("Stopping MQTT client");
    if (transport_) co_await transport_->Stop();
}

}  // namespace mp::adapter
