// Decoding and routing of received ZAVO messages, on the delivery task.
//
// The MQTT client's connection task offers each received message (topic,
// payload, retain flag) and never waits: the message goes into the bounded
// receive queue or, when a bound is reached, is dropped with a warning that
// names its topic. The delivery task takes them one at a time in arrival
// order, reads the Address from the topic and the envelope from the
// payload, awaits the message handler and puts a routed Message into every
// named queue whose filter accepts it. A slow handler holds up later
// messages, never the connection.
//
// Tasks: everything runs on the loop's thread; the delivery task holds its
// dispatcher alive until it ends, so the owner may stop and release it from
// inside the handler: the task then finishes the message in hand and ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "loop/loop.h"
#include "loop/sync.h"
#include "zavo/address.h"
#include "zavo/message.h"
#include "zavo/receive_queue.h"

namespace mp::zavo {

// Received records are shared by reference between the delivery task, the
// handler and the named queues.
using AddressRef = std::shared_ptr<const Address>;
using EnvelopeRef = std::shared_ptr<const ZavoMessage>;

// Awaited for every received message whose address and envelope decode, with
// the topic (global prefix removed), the address, the envelope, the raw
// payload and whether the broker had retained it (a stored command, sent
// again at each subscription, not a fresh one). Runs on the delivery task;
// the next message waits for it. Like any task, it throws nothing once
// started (loop/task.h); an exception thrown by the call that makes it is
// logged and the message skipped.
using MessageHandler = std::function<loop::Task<void>(std::string topic, AddressRef addr, EnvelopeRef msg,
                                                      std::string payload, bool retained)>;

// Whether a named queue wants a message.
using FilterFunc = std::function<bool(const std::string& topic, const Address& addr, const ZavoMessage& msg)>;

// Filter record of a named queue: the topic filter (with "+" and "#"), the
// envelope's service and type; "*" accepts any service or type.
struct ZavoFilter {
    std::string Topic;
    std::string Service;
    std::string Interface;
};

// A routed message.
struct Message {
    std::string Topic;
    AddressRef Addr;
    EnvelopeRef Payload;
    bool Retained = false;
};

// A named queue, supplied by whoever registers it: a channel of the loop.
using MessageCh = std::shared_ptr<loop::Channel<std::shared_ptr<const Message>>>;
// The capacity NewMessageCh gives when none is asked for: enough for a burst
// of commands while its reader is busy; a message that finds it full waits
// receiveChTimeout and is then given up.
inline constexpr std::size_t kDefaultMessageChCapacity = 10;
MessageCh NewMessageCh(loop::Loop& loop, std::size_t capacity = kDefaultMessageChCapacity);

struct DispatcherOptions {
    std::size_t receiveQueueDepth = 1000;               // received messages waiting for the delivery task
    std::size_t receiveQueueBytes = 1024 * 1024;        // and their topics and payloads together
    std::chrono::milliseconds receiveChTimeout{10000};  // a routed message waits this long for a named queue
    std::string globalTopicPrefix;                      // removed from received topics
};

class Dispatcher {
public:
    // A dispatcher with its delivery task running.
    static std::shared_ptr<Dispatcher> start(loop::Loop& loop, DispatcherOptions options);
    Dispatcher(loop::Loop& loop, DispatcherOptions options);  // not started: use start()
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Queues a received message, or drops it with a warning naming its
    // topic. Never waits.
    void offer(std::string topic, std::string payload, bool retained);

    // Drops the messages not yet delivered (a warning line for each); the
    // delivery task ends once the message in hand is delivered. Idempotent.
    void stop();
    // As stop, for an owner that goes away: the delivery task is ended at
    // once unless it runs the handler, which may be the one releasing its
    // owner (then it ends after its current step).
    void abandon();

    void setHandler(MessageHandler handler);
    void registerMessageCh(const std::string& name, MessageCh ch);
    void unregisterMessageCh(const std::string& name);
    void registerFilter(const std::string& name, ZavoFilter filter);
    void unregisterFilter(const std::string& name);
    void registerFilterFunc(const std::string& name, FilterFunc fn);
    void unregisterFilterFunc(const std::string& name);

    // One received message: decode, await the handler, route. Run by the
    // delivery task; tests await it directly.
    loop::Task<void> deliver(std::string topic, std::string payload, bool retained);
    bool isChannelInterested(const std::string& name, const std::string& topic, const Address& addr,
                             const ZavoMessage& msg);

private:
    static loop::Task<void> deliveryLoop(std::shared_ptr<Dispatcher> self);

    loop::Loop& loop_;
    const DispatcherOptions opts_;
    ReceiveQueue queue_;
    std::shared_ptr<const MessageHandler> handler_;
    std::map<std::string, MessageCh> channels_;
    std::map<std::string, ZavoFilter> filters_;
    std::map<std::string, FilterFunc> filterFuncs_;
    bool inHandler_ = false;  // the delivery task is in the handler (running or waiting)
    loop::Spawned delivery_;
};

}  // namespace mp::zavo
