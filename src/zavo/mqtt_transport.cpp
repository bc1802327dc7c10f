/*
 * Joins an MQTT client to a dispatcher: the client's connection task hands each received message
 * to the dispatcher's offer, and the dispatcher decodes and routes it to the handler and the named
 * queues. Topics for Subscribe and Publish get the global prefix before they reach the client.
 * Stop ends the client before the dispatcher, and the registration calls pass straight to the
 * dispatcher.
 */
#include "zavo/mqtt_transport.h"

#include "common/log.h"
#include "common/printable.h"

namespace mp::zavo {

std::unique_ptr<MqttTransport> NewMqttTransport(loop::Loop& loop, const std::string& brokerUri,
                                                const std::string& clientId, const std::string& user,
                                                const std::string& password, bool cleanSession, std::uint8_t subQos,
                                                std::uint8_t pubQos, const MqttTransportOptions& options) {
    // The constructor is private and only this friend may call it, so the object is built with new
    // rather than std::make_unique.
    return std::unique_ptr<MqttTransport>(new MqttTransport(
        loop, mqtt::Identity{brokerUri, clientId, user, password, cleanSession}, subQos, pubQos, options));
}

MqttTransport::MqttTransport(loop::Loop& loop, mqtt::Identity identity, std::uint8_t subQos, std::uint8_t pubQos,
                             const MqttTransportOptions& o)
    : subQos_(subQos),
      pubQos_(pubQos),
      globalTopicPrefix_(o.globalTopicPrefix),
      dispatcher_(Dispatcher::start(loop, static_cast<const DispatcherOptions&>(o))),
      client_(loop, std::move(identity), static_cast<const mqtt::Options&>(o),
              [d = dispatcher_.get()](std::string topic, std::string payload, bool retained) {
                  // Runs on the client's connection task; the raw pointer stays valid because the
                  // dispatcher is built before the client and destroyed after it.
                  d->offer(std::move(topic), std::move(payload), retained);
              }) {}

// The body runs before any member is destroyed, so the dispatcher is abandoned while the client
// still exists.
MqttTransport::~MqttTransport() { dispatcher_->abandon(); }

loop::Task<Err> MqttTransport::Start() { return client_.start(); }

void MqttTransport::SetMessageHandler(MessageHandler handler) { dispatcher_->setHandler(std::move(handler)); }

std::string MqttTransport::withPrefix(const std::string& topic) const {
    if (globalTopicPrefix_.empty()) return topic;
    // With the prefix "g", both "/a" and "a" (the next line) become "g/a", so exactly one
    // separator joins them.
    if (!topic.empty() && topic.front() == '/') return globalTopicPrefix_ + topic;
    return globalTopicPrefix_ + "/" + topic;
}

loop::Task<Err> MqttTransport::Subscribe(std::string topic) {
    // An empty topic is no MQTT filter: refused before the client sees it,
    // with the same log line as any refusal.
    Err err;
    if (topic.empty()) {
        err = error("empty topic");
    } else {
        // The prefix is applied before logging, so the debug line shows the topic the broker sees.
        topic = withPrefix(topic);
        log::debug("<MqttAd> Subscribing to topic:" + topic);
        err = co_await client_.subscribe(topic, subQos_);
    }
    // Both the local refusal and the client's error reach this one log line.
    if (err) log::error("<MqttAd> Can't subscribe. Error :" + err.text());
    co_return err;
}

// Not a task itself: the address is serialised (and so changed) at the call.
loop::Task<Err> MqttTransport::Publish(Address& addr, const ZavoMessage& msg) {
    // Marshal runs at the call, so the envelope need not outlive the returned task; a marshalling
    // error travels inside the Result and publishText returns it.
    auto text = Marshal(msg);
    return publishText(std::move(text), withPrefix(addr.Serialize()));
}

loop::Task<Err> MqttTransport::publishText(Result<std::string> text, std::string topic) {
    // A marshalling error is returned before the topic is checked, and nothing reaches the client.
    if (text.err) co_return text.err;
    // An address without a layout has no topic: nothing could be published.
    if (topic.empty()) co_return error("cannot publish: the address has no topic");
    log::debug("<MqttAd> Publishing msg to topic:" + topic);
    co_return co_await client_.publish(std::move(topic), std::move(text.value), pubQos_);
}

loop::Task<std::size_t> MqttTransport::Drain(std::chrono::milliseconds bound) {
    // The client returns the publications still unacknowledged when the bound runs out; each is
    // logged here and only their count is returned.
    const auto left = co_await client_.drain(bound);
    for (const mqtt::Outbox::Ref& pub : left)
        log::error("<MqttAd> Exiting before the broker acknowledged, message not delivered to TOPIC: " +
                   printable(pub->topic));
    co_return left.size();
}

loop::Task<void> MqttTransport::Stop() {
    // The client stops first, so its connection task no longer offers messages once the dispatcher
    // stops and drops what it holds.
    co_await client_.stop();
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

bool MqttTransport::connected() const { return client_.connected(); }

std::map<std::string, std::uint8_t> MqttTransport::subscriptions() const { return client_.subscriptions(); }

loop::Task<void> MqttTransport::onMessage(std::string topic, std::string payload, bool retained) {
    // Calls deliver directly and skips the receive queue, so messages are routed without the
    // client and without the queue's bounds.
    return dispatcher_->deliver(std::move(topic), std::move(payload), retained);
}

bool MqttTransport::isChannelInterested(const std::string& name, const std::string& topic, const Address& addr,
                                        const ZavoMessage& msg) {
    return dispatcher_->isChannelInterested(name, topic, addr, msg);
}

}  // namespace mp::zavo
