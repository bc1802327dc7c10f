// The MQTT transport of ZAVO messaging, on libmosquitto.
//
// Connects to one broker (MQTT 3.1.1, plain TCP), keeps the table of
// subscribed topics and subscribes all of them again after every
// reconnection, turns each received message into an Address and an envelope
// and gives them to one message handler and to the named queues whose filter
// accepts them, and publishes envelopes on the topic of an address.
//
// Threads:
// - the owner's thread: NewMqttTransport, Start, Subscribe, Publish, Stop;
// - the network thread (started once Start has connected): runs the client's
//   loop, keeps the connection alive, reconnects with growing pauses, and runs
//   the connect, disconnect, subscribe-ack and message callbacks. These
//   callbacks never wait for long: the message callback only copies topic and
//   payload into the receive queue;
// - the delivery thread: takes received messages from the receive queue one
//   at a time in arrival order and runs onMessage (handler and routing). A
//   slow handler holds up later messages but never the network thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "common/bounded_queue.h"
#include "common/result.h"
#include "zavo/address.h"
#include "zavo/message.h"

struct mosquitto;
struct mosquitto_message;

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

// How Start pauses between attempts; tests replace it so they do not sleep.
using SleepFunc = std::function<void(std::chrono::seconds)>;
void realSleep(std::chrono::seconds d);

// Settings that have fixed values in the system; tests shorten them.
struct MqttTransportOptions {
    int startFailRetryCount = 10;                       // Start makes startFailRetryCount-1 attempts
    SleepFunc sleep = realSleep;                        // Start's pause of n*n seconds
    std::chrono::milliseconds receiveChTimeout{10000};  // a routed message waits this long for a queue
    std::chrono::milliseconds connectTimeout{30000};    // wait for the broker's answer to CONNECT
    std::chrono::milliseconds subscribeTimeout{10000};  // wait for the broker's answer to SUBSCRIBE
    std::chrono::milliseconds stopQuiesce{250};         // Stop lets publications in flight finish
    std::chrono::seconds keepAlive{30};
    std::chrono::seconds reconnectDelayMin{1};           // first pause of the automatic reconnection
    std::chrono::seconds reconnectDelayMax{600};         // longest pause: 10 minutes
    std::size_t receiveQueueDepth = 100;                 // received messages waiting for the delivery thread
    std::chrono::milliseconds receiveQueueWait{1000};    // network thread's wait for room, then drop
    std::chrono::milliseconds syncPublishTimeout{5000};  // kept for completeness; no operation reads it
    std::string globalTopicPrefix;                       // empty in this system
    std::string certDir;                                 // not read: no TLS is used
};

class MqttTransport;

// A new transport, not connected. Does not fail: a broker URI that does not
// parse leaves the broker list empty, and every connection attempt then fails.
// Accepted URI forms: tcp://host:port, mqtt://host:port (port 1883 when left
// out), IPv6 hosts in brackets.
std::unique_ptr<MqttTransport> NewMqttTransport(const std::string& brokerUri, const std::string& clientId,
                                                const std::string& user, const std::string& password, bool cleanSession,
                                                std::uint8_t subQos, std::uint8_t pubQos,
                                                MqttTransportOptions options = {});

class MqttTransport {
public:
    ~MqttTransport();
    MqttTransport(const MqttTransport&) = delete;
    MqttTransport& operator=(const MqttTransport&) = delete;

    // Connects: up to startFailRetryCount-1 attempts, each bounded by
    // connectTimeout, with a pause of n*n seconds after the n-th failure
    // (the last included). Returns the last attempt's error. Then starts the
    // network thread, which keeps the connection and reconnects by itself.
    Err Start();

    void SetMessageHandler(MessageHandler handler);

    // Subscribes one topic with subQos and waits for the broker's answer
    // (at most subscribeTimeout). Records the topic on success. Refused when
    // not connected; an empty topic is refused too ("empty topic").
    Err Subscribe(std::string topic);

    // Writes the envelope as JSON and hands it to the client for the topic of
    // `addr` (which Serialize may change) with pubQos, not retained. Does not
    // wait for delivery; a client that cannot take it is logged, not reported.
    // Fails when the envelope cannot be written or the address has no topic.
    Err Publish(Address& addr, const ZavoMessage& msg);

    // Lets publications in flight finish (at most stopQuiesce), disconnects,
    // stops the network thread, drops received messages not yet delivered and
    // joins the delivery thread (after the handler in progress returns).
    // Idempotent; the transport cannot be started again.
    void Stop();

    // Named queues and their filters. A queue without a filter gets every
    // message whose address decodes; a filter function overrides a record.
    void RegisterMessageCh(const std::string& name, MessageCh ch);
    void UnregisterMessageCh(const std::string& name);
    void RegisterFilter(const std::string& name, ZavoFilter filter);
    void UnregisterFilter(const std::string& name);
    void RegisterFilterFunc(const std::string& name, FilterFunc fn);
    void UnregisterFilterFunc(const std::string& name);

    bool connected() const;
    std::map<std::string, std::uint8_t> subscriptions() const;  // a copy of subs

    // Run by the delivery thread for each received message; public so tests
    // can drive them without a broker.
    void onMessage(const std::string& topic, const std::string& payload);
    bool isChannelInterested(const std::string& name, const std::string& topic, const Address& addr,
                             const ZavoMessage& msg);

private:
    friend std::unique_ptr<MqttTransport> NewMqttTransport(const std::string&, const std::string&, const std::string&,
                                                           const std::string&, bool, std::uint8_t, std::uint8_t,
                                                           MqttTransportOptions);
    MqttTransport(const std::string& brokerUri, const std::string& clientId, const std::string& user,
                  const std::string& password, bool cleanSession, std::uint8_t subQos, std::uint8_t pubQos,
                  MqttTransportOptions options);

    Err connectOnce();
    std::string withPrefix(const std::string& topic) const;
    void networkLoop();
    std::chrono::seconds reconnectDelay(int failures) const;
    void deliveryLoop();

    // libmosquitto callbacks (network thread; during Start, the owner's thread).
    static void onConnectCb(struct mosquitto*, void* self, int rc);
    static void onDisconnectCb(struct mosquitto*, void* self, int rc);
    static void onSubscribeCb(struct mosquitto*, void* self, int mid, int count, const int* granted);
    static void onPublishCb(struct mosquitto*, void* self, int mid);
    static void onMessageCb(struct mosquitto*, void* self, const struct mosquitto_message* m);
    void onConnect(int rc);
    void onConnectionLost(int rc);

    struct Incoming {
        std::string topic;
        std::string payload;
    };

    struct mosquitto* client_ = nullptr;
    const std::uint8_t subQos_;
    const std::uint8_t pubQos_;
    const MqttTransportOptions opts_;
    std::string host_;
    int port_ = 0;
    bool brokerOk_ = false;  // false: the URI did not parse, the broker list is empty

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable cv_;
    std::shared_ptr<const MessageHandler> msgHandler_;
    std::map<std::string, std::uint8_t> subs_;
    std::map<std::string, MessageCh> subChannels_;
    std::map<std::string, ZavoFilter> subFilters_;
    std::map<std::string, FilterFunc> subFilterFuncs_;
    bool connected_ = false;
    bool connackSeen_ = false;
    int connackRc_ = 0;
    unsigned long lostCount_ = 0;   // counts disconnections: wakes waiting subscriptions
    std::map<int, Err> subAcks_;    // answered subscriptions not yet collected
    std::set<int> abandonedSubs_;   // subscriptions nobody waits for any more
    std::set<int> resubMids_;       // re-subscriptions of onConnect: answered by a log line
    std::set<int> inflight_;        // publications not yet completed
    std::set<int> earlyPublished_;  // completed before Publish recorded them
    bool inLoop_ = false;           // the network thread is inside mosquitto_loop
    bool stopping_ = false;

    BoundedQueue<Incoming> incoming_;
    std::thread network_;   // started by Start once connected
    std::thread delivery_;  // started at creation
};

}  // namespace mp::zavo
