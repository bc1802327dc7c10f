#include "zavo/dispatcher.h"

#include <optional>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/printable.h"
#include "mqtt/log_text.h"
#include "zavo/log_text.h"
#include "zavo/topic_filter.h"

namespace mp::zavo {

namespace {

// Holds a task's handle for one turn of the loop, then ends the task (if it
// has not ended by then): see Dispatcher::abandon.
loop::Task<void> endAtNextTurn(loop::Spawned task) {
    task.cancel();
    co_return;
}

}  // namespace

MessageCh NewMessageCh(loop::Loop& loop, std::size_t capacity) {
    return std::make_shared<loop::Channel<std::shared_ptr<const Message>>>(loop, capacity);
}

Dispatcher::Dispatcher(loop::Loop& loop, DispatcherOptions options)
    : loop_(loop), opts_(std::move(options)), queue_(loop, opts_.receiveQueueDepth, opts_.receiveQueueBytes) {}

std::shared_ptr<Dispatcher> Dispatcher::start(loop::Loop& loop, DispatcherOptions options) {
    auto d = std::make_shared<Dispatcher>(loop, std::move(options));
    d->delivery_ = loop.spawn(deliveryLoop(d));
    return d;
}

loop::Task<void> Dispatcher::deliveryLoop(std::shared_ptr<Dispatcher> self) {
    for (;;) {
        std::optional<Incoming> in = co_await self->queue_.pop();
        if (!in) break;
        co_await self->deliver(std::move(in->topic), std::move(in->payload), in->retained);
    }
}

void Dispatcher::offer(std::string topic, std::string payload, bool retained) {
    Incoming in{std::move(topic), std::move(payload), retained};
    if (!queue_.tryPush(in))
        log::warn("<MqttAd> Receive queue full, message dropped from TOPIC: " + printable(in.topic));
}

void Dispatcher::stop() {
    for (const Incoming& in : queue_.close())
        log::warn("<MqttAd> Transport stopped, message dropped from TOPIC: " + printable(in.topic));
}

void Dispatcher::abandon() {
    stop();
    // A task waiting for a message or a queue runs nothing of its owner's:
    // it ends now. One in the handler may be the caller itself (a handler
    // that releases its transport): it goes on until it next waits, and is
    // ended then, at the loop's next turn, unless it has ended by itself.
    if (!inHandler_) {
        delivery_.cancel();
        return;
    }
    loop_.detach(endAtNextTurn(std::move(delivery_)));
}

void Dispatcher::setHandler(MessageHandler handler) {
    handler_ = handler ? std::make_shared<const MessageHandler>(std::move(handler)) : nullptr;
}

void Dispatcher::registerMessageCh(const std::string& name, MessageCh ch) { channels_[name] = std::move(ch); }
void Dispatcher::unregisterMessageCh(const std::string& name) { channels_.erase(name); }
void Dispatcher::registerFilter(const std::string& name, ZavoFilter filter) { filters_[name] = std::move(filter); }
void Dispatcher::unregisterFilter(const std::string& name) { filters_.erase(name); }
void Dispatcher::registerFilterFunc(const std::string& name, FilterFunc fn) { filterFuncs_[name] = std::move(fn); }
void Dispatcher::unregisterFilterFunc(const std::string& name) { filterFuncs_.erase(name); }

loop::Task<void> Dispatcher::deliver(std::string topic, std::string payload, bool retained) {
    log::debug("<MqttAd> New msg from TOPIC: " + printable(topic));
    const std::string working = opts_.globalTopicPrefix.empty() ? topic : DetachGlobalPrefixFromTopic(topic).second;

    auto addrRead = NewAddressFromString(working);
    if (addrRead.err) {
        log::error("<MqttAd> Error processing address :" + printable(addrRead.err.text()));
        co_return;
    }
    auto msgRead = NewMessageFromBytes(payload);
    const AddressRef addr = std::make_shared<const Address>(std::move(addrRead.value));
    const EnvelopeRef env = std::make_shared<const ZavoMessage>(std::move(msgRead.value));

    // What was registered when the message came: a change made by the
    // handler or while it waits applies to the next message.
    const std::shared_ptr<const MessageHandler> handler = handler_;
    const std::vector<std::pair<std::string, MessageCh>> channels(channels_.begin(), channels_.end());

    if (handler) {
        if (msgRead.err) {
            log::debug(printable(payload));
            // The reader's error may quote the payload.
            log::error("<MqttAd> Error processing payload :" + printable(msgRead.err.text()));
        } else {
            // A handler that throws must not end the delivery task.
            loop::Task<void> handling;
            try {
                handling = (*handler)(working, addr, env, payload, retained);
            } catch (...) {
                log::error("<MqttAd> Message handler CRASHED with error :" +
                           printable(describe(std::current_exception())));
            }
            inHandler_ = true;
            co_await std::move(handling);
            inHandler_ = false;
        }
    }

    // Routing runs also for an envelope that did not decode.
    for (const auto& [name, ch] : channels) {
        if (!ch || !isChannelInterested(name, working, *addr, *env)) continue;
        auto routed = std::make_shared<const Message>(Message{working, addr, env, retained});
        const bool taken = co_await ch->push(std::move(routed), loop_.now() + opts_.receiveChTimeout);
        if (!taken) log::info("<MqttAd> Channel is not read for " + mqtt::secondsText(opts_.receiveChTimeout));
    }
}

bool Dispatcher::isChannelInterested(const std::string& name, const std::string& topic, const Address& addr,
                                     const ZavoMessage& msg) {
    if (auto it = filterFuncs_.find(name); it != filterFuncs_.end()) {
        // A copy: the filter may unregister itself.
        const FilterFunc fn = it->second;
        try {
            return fn(topic, addr, msg);
        } catch (...) {
            log::error("<MqttAd> Filter CRASHED with error :" + printable(describe(std::current_exception())));
            return false;
        }
    }
    if (auto it = filters_.find(name); it != filters_.end()) {
        const ZavoFilter& filter = it->second;
        return RouteIncludesTopic(filter.Topic, topic) && (msg.Service == filter.Service || filter.Service == "*") &&
               (msg.Type == filter.Interface || filter.Interface == "*");
    }
    return true;
}

}  // namespace mp::zavo
