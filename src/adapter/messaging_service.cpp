#include "adapter/messaging_service.h"

#include "common/log.h"
#include "common/printable.h"
#include "zavo/message.h"

namespace mp::adapter {
namespace {

// How much of a received envelope's text field (uid, type, ...) a log line
// shows: far more than any id or type of this bus.
constexpr std::size_t kFieldBytes = 256;

}  // namespace

MessagingService::MessagingService(CommandHandOver& commands, ServiceOptions options)
    : commands_(commands), opts_(std::move(options)) {
    stateReportAddr_.MsgType = "evt";
    stateReportAddr_.ResourceType = "ad";
    stateReportAddr_.ResourceName = "zigbee";
    stateReportAddr_.ResourceAddress = "1";
}

MessagingService::~MessagingService() = default;  // the transport stops in its destructor

Err MessagingService::Init() {
    log::zavo().info("Configuring MQTT client");
    transport_ = zavo::NewMqttTransport(opts_.brokerUri, "zigbee", "", "", true, 1, 1, opts_.transport);
    made_ = transport_.get();
    if (Err err = transport_->Start()) return error("could not start MQTT client: " + err.text());
    transport_->SetMessageHandler([this](const std::string& topic, const zavo::AddressRef& addr,
                                         const zavo::EnvelopeRef& msg,
                                         const std::string& payload) { handler(topic, addr, msg, payload); });
    // Refusals are logged by the transport and do not fail Init.
    (void)transport_->Subscribe(kAdapterCommandTopic);
    (void)transport_->Subscribe(kDeviceCommandTopic);
    return {};
}

void MessagingService::handler(const std::string& topic, const zavo::AddressRef& addr, const zavo::EnvelopeRef& msg,
                               const std::string&) {
    log::zavo().debug("Received ZAVO message", {log::f("uid", printable(msg->UID, kFieldBytes)),
                                                log::f("type", printable(msg->Type, kFieldBytes)),
                                                log::f("version", printable(msg->Version, kFieldBytes)),
                                                log::f("created_at", printable(msg->CreationTime, kFieldBytes))});
    auto command = std::make_shared<const Message>(Message{msg, addr});
    // A command nobody takes must not stop the delivery of later messages:
    // it is dropped after a bounded wait with a line saying so.
    const auto bound = consumerAbsent_ ? opts_.absentConsumerWait : opts_.handOverBound;
    consumerAbsent_ = !commands_.sendFor(std::move(command), bound);
    if (consumerAbsent_)
        log::zavo().warn("ZAVO command not taken by any consumer, dropped",
                         {log::f("topic", printable(topic)), log::f("uid", printable(msg->UID, kFieldBytes)),
                          log::f("type", printable(msg->Type, kFieldBytes))});
}

void MessagingService::SendAdapterStateReport(const std::string& state) {
    auto msg = zavo::NewMessage("evt.state.report", "zigbee", "string", state, zavo::Props{}, std::nullopt, nullptr);
    Err err = transport_ ? transport_->Publish(stateReportAddr_, msg) : error("MQTT client is not initialised");
    if (err) log::zavo().fatal("Couldn't sent ZAVO state report event", {log::f("error", err.text())});
}

void MessagingService::ReportUndelivered() {
    if (zavo::MqttTransport* t = made_) (void)t->Drain(opts_.exitDrainBound);
}

void MessagingService::Stop() {
    log::zavo().info("Stopping MQTT client");
    if (transport_) transport_->Stop();
}

CommandHandOver& Commands() {
    static CommandHandOver* point = new CommandHandOver();  // never destroyed: threads may use it until exit
    return *point;
}

MessagingService& Service() {
    static MessagingService* service = new MessagingService(Commands());
    return *service;
}

Err Init() { return Service().Init(); }
void SendAdapterStateReport(const std::string& state) { Service().SendAdapterStateReport(state); }
void ReportUndelivered() { Service().ReportUndelivered(); }
void Stop() { Service().Stop(); }

}  // namespace mp::adapter
