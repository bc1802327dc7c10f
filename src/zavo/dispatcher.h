// Decoding and routing of received ZAVO messages, on the delivery thread.
//
// The network thread offers each received message (topic and payload) and
// never waits: the message goes into the bounded receive queue or, when a
// bound is reached, is dropped with a warning that names its topic. The
// delivery thread takes them one at a time in arrival order, reads the
// Address from the topic and the envelope from the payload, calls the
// message handler and puts a routed Message into every named queue whose
// filter accepts it. A slow handler holds up later messages, never the
// network thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/bounded_queue.h"
#include "zavo/address.h"
#include "zavo/message.h"
#include "zavo/receive_queue.h"

namespace mp::zavo {

// Received records are shared by reference between the delivery thread,
// the handler and the named queues.
using AddressRef = std::shared_ptr<const Address>;
using EnvelopeRef = std::shared_ptr<const ZavoMessage>;

// Called for every received message whose address and envelope decode, with
// the topic (global prefix removed), the address, the envelope and the raw
// payload. Runs on the delivery thread; the next message waits for it.
using MessageHandler = std::function<void(const std::string& topic, const AddressRef& addr, const EnvelopeRef& msg,
                                          const std::string& payload)>;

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
};

// A named queue, supplied by whoever registers it.
using MessageCh = std::shared_ptr<BoundedQueue<std::shared_ptr<const Message>>>;
// The capacity NewMessageCh gives when none is asked for: enough for a burst
// of commands while its reader is busy; a message that finds it full waits
// receiveChTimeout and is then given up.
inline constexpr std::size_t kDefaultMessageChCapacity = 10;
MessageCh NewMessageCh(std::size_t capacity = kDefaultMessageChCapacity);

struct DispatcherOptions {
    std::size_t receiveQueueDepth = 1000;               // received messages waiting for the delivery thread
    std::size_t receiveQueueBytes = 1024 * 1024;        // and their topics and payloads together
    std::chrono::milliseconds receiveChTimeout{10000};  // a routed message waits this long for a named queue
    std::string globalTopicPrefix;                      // removed from received topics
};

// The delivery thread holds its dispatcher alive until it ends, so the
// owner may stop and release it from inside the handler: the thread then
// finishes the message in hand and ends by itself.
class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
public:
    // A dispatcher with its delivery thread running.
    static std::shared_ptr<Dispatcher> start(DispatcherOptions options);
    explicit Dispatcher(DispatcherOptions options);  // not started: use start()
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Network thread: queues a received message, or drops it with a warning
    // naming its topic. Never waits.
    void offer(std::string topic, std::string payload);

    // Drops the messages not yet delivered (a warning line for each) and
    // joins the delivery thread after the handler in progress returns.
    // Idempotent.
    void stop();

    void setHandler(MessageHandler handler);
    void registerMessageCh(const std::string& name, MessageCh ch);
    void unregisterMessageCh(const std::string& name);
    void registerFilter(const std::string& name, ZavoFilter filter);
    void unregisterFilter(const std::string& name);
    void registerFilterFunc(const std::string& name, FilterFunc fn);
    void unregisterFilterFunc(const std::string& name);

    // One received message: decode, call the handler, route. Run by the
    // delivery thread; tests call it directly.
    void deliver(const std::string& topic, const std::string& payload);
    bool isChannelInterested(const std::string& name, const std::string& topic, const Address& addr,
                             const ZavoMessage& msg);

private:
    void deliveryLoop();

    const DispatcherOptions opts_;
    ReceiveQueue queue_;

    mutable std::mutex mutex_;  // guards the handler and the three tables
    std::shared_ptr<const MessageHandler> handler_;
    std::map<std::string, MessageCh> channels_;
    std::map<std::string, ZavoFilter> filters_;
    std::map<std::string, FilterFunc> filterFuncs_;

    std::thread delivery_;  // joined by stop() unless stop() runs on it
};

}  // namespace mp::zavo
