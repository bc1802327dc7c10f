#include "zavo/dispatcher.h"

#include <pthread.h>

#include <optional>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/printable.h"
#include "mqtt/log_text.h"
#include "zavo/log_text.h"
#include "zavo/topic_filter.h"

namespace mp::zavo {

MessageCh NewMessageCh(std::size_t capacity) {
    return std::make_shared<BoundedQueue<std::shared_ptr<const Message>>>(capacity);
}

Dispatcher::Dispatcher(DispatcherOptions options)
    : opts_(std::move(options)), queue_(opts_.receiveQueueDepth, opts_.receiveQueueBytes) {}

std::shared_ptr<Dispatcher> Dispatcher::start(DispatcherOptions options) {
    auto d = std::make_shared<Dispatcher>(std::move(options));
    d->delivery_ = std::thread([self = d]() mutable {
        pthread_setname_np(pthread_self(), "mqtt-delivery");
        self->deliveryLoop();
        self.reset();  // may be the last reference: the dispatcher ends here, on its own thread
    });
    return d;
}

Dispatcher::~Dispatcher() {
    stop();
    // Only when the delivery thread itself releases the last reference.
    if (delivery_.joinable()) delivery_.detach();
}

void Dispatcher::offer(std::string topic, std::string payload) {
    Incoming in{std::move(topic), std::move(payload)};
    if (!queue_.tryPush(in))
        log::warn("<MqttAd> Receive queue full, message dropped from TOPIC: " + printable(in.topic));
}

void Dispatcher::stop() {
    for (const Incoming& in : queue_.close())
        log::warn("<MqttAd> Transport stopped, message dropped from TOPIC: " + printable(in.topic));
    if (delivery_.joinable() && delivery_.get_id() != std::this_thread::get_id()) delivery_.join();
}

void Dispatcher::deliveryLoop() {
    while (auto in = queue_.pop()) deliver(in->topic, in->payload);
}

void Dispatcher::setHandler(MessageHandler handler) {
    auto h = handler ? std::make_shared<const MessageHandler>(std::move(handler)) : nullptr;
    std::lock_guard lock(mutex_);
    handler_ = std::move(h);
}

void Dispatcher::registerMessageCh(const std::string& name, MessageCh ch) {
    std::lock_guard lock(mutex_);
    channels_[name] = std::move(ch);
}
void Dispatcher::unregisterMessageCh(const std::string& name) {
    std::lock_guard lock(mutex_);
    channels_.erase(name);
}
void Dispatcher::registerFilter(const std::string& name, ZavoFilter filter) {
    std::lock_guard lock(mutex_);
    filters_[name] = std::move(filter);
}
void Dispatcher::unregisterFilter(const std::string& name) {
    std::lock_guard lock(mutex_);
    filters_.erase(name);
}
void Dispatcher::registerFilterFunc(const std::string& name, FilterFunc fn) {
    std::lock_guard lock(mutex_);
    filterFuncs_[name] = std::move(fn);
}
void Dispatcher::unregisterFilterFunc(const std::string& name) {
    std::lock_guard lock(mutex_);
    filterFuncs_.erase(name);
}

void Dispatcher::deliver(const std::string& topic, const std::string& payload) {
    log::debug("<MqttAd> New msg from TOPIC: " + printable(topic));
    const std::string working = opts_.globalTopicPrefix.empty() ? topic : DetachGlobalPrefixFromTopic(topic).second;

    auto addrRead = NewAddressFromString(working);
    if (addrRead.err) {
        log::error("<MqttAd> Error processing address :" + printable(addrRead.err.text()));
        return;
    }
    auto msgRead = NewMessageFromBytes(payload);
    const AddressRef addr = std::make_shared<const Address>(std::move(addrRead.value));
    const EnvelopeRef env = std::make_shared<const ZavoMessage>(std::move(msgRead.value));

    std::shared_ptr<const MessageHandler> handler;
    std::vector<std::pair<std::string, MessageCh>> channels;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
        channels.assign(channels_.begin(), channels_.end());
    }

    if (handler) {
        if (msgRead.err) {
            log::debug(printable(payload));
            // The reader's error may quote the payload.
            log::error("<MqttAd> Error processing payload :" + printable(msgRead.err.text()));
        } else {
            // A handler that throws must not end the delivery thread.
            try {
                (*handler)(working, addr, env, payload);
            } catch (...) {
                log::error("<MqttAd> Message handler CRASHED with error :" +
                           printable(describe(std::current_exception())));
            }
        }
    }

    // Routing runs also for an envelope that did not decode.
    for (const auto& [name, ch] : channels) {
        if (!ch || !isChannelInterested(name, working, *addr, *env)) continue;
        auto routed = std::make_shared<const Message>(Message{working, addr, env});
        if (!ch->pushFor(std::move(routed), opts_.receiveChTimeout))
            log::info("<MqttAd> Channel is not read for " + mqtt::secondsText(opts_.receiveChTimeout));
    }
}

bool Dispatcher::isChannelInterested(const std::string& name, const std::string& topic, const Address& addr,
                                     const ZavoMessage& msg) {
    FilterFunc fn;
    std::optional<ZavoFilter> filter;
    {
        std::lock_guard lock(mutex_);
        if (auto it = filterFuncs_.find(name); it != filterFuncs_.end()) fn = it->second;
        if (auto it = filters_.find(name); it != filters_.end()) filter = it->second;
    }
    if (fn) {
        try {
            return fn(topic, addr, msg);
        } catch (...) {
            log::error("<MqttAd> Filter CRASHED with error :" + printable(describe(std::current_exception())));
            return false;
        }
    }
    if (filter) {
        return RouteIncludesTopic(filter->Topic, topic) && (msg.Service == filter->Service || filter->Service == "*") &&
               (msg.Type == filter->Interface || filter->Interface == "*");
    }
    return true;
}

}  // namespace mp::zavo
