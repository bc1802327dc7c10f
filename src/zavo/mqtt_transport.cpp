#include "zavo/mqtt_transport.h"

#include "common/log.h"
#include "common/printable.h"

namespace mp::zavo {

std::unique_ptr<MqttTransport> NewMqttTransport(const std::string& brokerUri, const std::string& clientId,
                                                const std::string& user, const std::string& password, bool cleanSession,
                                                std::uint8_t subQos, std::uint8_t pubQos,
                                                const MqttTransportOptions& options) {
    return std::unique_ptr<MqttTransport>(new MqttTransport(
        mqtt::SessionIdentity{brokerUri, clientId, user, password, cleanSession}, subQos, pubQos, options));
}

MqttTransport::MqttTransport(mqtt::SessionIdentity identity, std::uint8_t subQos, std::uint8_t pubQos,
                             const MqttTransportOptions& o)
    : subQos_(subQos),
      pubQos_(pubQos),
      globalTopicPrefix_(o.globalTopicPrefix),
      dispatcher_(Dispatcher::start(static_cast<const DispatcherOptions&>(o))),
      session_(std::move(identity), static_cast<const mqtt::SessionOptions&>(o),
               [d = dispatcher_.get()](std::string topic, std::string payload) {
                   d->offer(std::move(topic), std::move(payload));
               }) {}

MqttTransport::~MqttTransport() { Stop(); }

Err MqttTransport::Start() { return session_.start(); }

void MqttTransport::SetMessageHandler(MessageHandler handler) { dispatcher_->setHandler(std::move(handler)); }

std::string MqttTransport::withPrefix(const std::string& topic) const {
    if (globalTopicPrefix_.empty()) return topic;
    if (!topic.empty() && topic.front() == '/') return globalTopicPrefix_ + topic;
    return globalTopicPrefix_ + "/" + topic;
}

Err MqttTransport::Subscribe(std::string topic) {
    // An empty topic is no MQTT filter: refused before the client sees it,
    // with the same log line as any refusal.
    Err err;
    if (topic.empty()) {
        err = error("empty topic");
    } else {
        topic = withPrefix(topic);
        log::debug("<MqttAd> Subscribing to topic:" + topic);
        err = session_.subscribe(topic, subQos_);
    }
    if (err) log::error("<MqttAd> Can't subscribe. Error :" + err.text());
    return err;
}

Err MqttTransport::Publish(Address& addr, const ZavoMessage& msg) {
    auto text = Marshal(msg);
    const std::string topic = withPrefix(addr.Serialize());
    if (text.err) return text.err;
    // An address without a layout has no topic: nothing could be published.
    if (topic.empty()) return error("cannot publish: the address has no topic");
    log::debug("<MqttAd> Publishing msg to topic:" + topic);
    return session_.publish(topic, std::move(text.value), pubQos_);
}

std::size_t MqttTransport::Drain(std::chrono::milliseconds bound) {
    const auto left = session_.drain(bound);
    for (const mqtt::Outbox::Ref& pub : left)
        log::error("<MqttAd> Exiting before the broker acknowledged, message not delivered to TOPIC: " +
                   printable(pub->topic));
    return left.size();
}

void MqttTransport::Stop() {
    session_.stop();
    dispatcher_->stop();
}

void MqttTransport::RegisterMessageCh(const std::string& name, MessageCh ch) {
    dispatcher_->registerMessageCh(name, std::move(ch));
}
void MqttTransport::UnregisterMessageCh(const std::string& name) { dispatcher_->unregisterMessageCh(name); }
void MqttTransport::RegisterFilter(const std::string& name, ZavoFilter filter) {
    dispatcher_->registerFilter(name, std::move(filter));
}
void MqttTransport::UnregisterFilter(const std::string& name) { dispatcher_->unregisterFilter(name); }
void MqttTransport::RegisterFilterFunc(const std::string& name, FilterFunc fn) {
    dispatcher_->registerFilterFunc(name, std::move(fn));
}
void MqttTransport::UnregisterFilterFunc(const std::string& name) { dispatcher_->unregisterFilterFunc(name); }

bool MqttTransport::connected() const { return session_.connected(); }

std::map<std::string, std::uint8_t> MqttTransport::subscriptions() const { return session_.subscriptions(); }

void MqttTransport::onMessage(const std::string& topic, const std::string& payload) {
    dispatcher_->deliver(topic, payload);
}

bool MqttTransport::isChannelInterested(const std::string& name, const std::string& topic, const Address& addr,
                                        const ZavoMessage& msg) {
    return dispatcher_->isChannelInterested(name, topic, addr, msg);
}

}  // namespace mp::zavo
