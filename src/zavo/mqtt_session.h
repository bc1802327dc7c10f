// The connection to the broker: connecting with retries, keeping the
// connection alive, reconnecting after a loss, and what must survive a
// reconnection (the subscription set, the publications not yet
// acknowledged). One libmosquitto client, driven through its socket.
//
// Threads:
// - the caller's thread: start, subscribe, publish, stop. start drives the
//   client itself until the first connection is up;
// - the network thread (started by start once connected) drives the client
//   from then on: it waits in poll() for the socket, its own wake-up event
//   and the next keep-alive, so an idle connection costs no wake-ups but the
//   keep-alive exchange. It sends what subscribe and publish queued, runs the
//   client's callbacks, hands received messages on without waiting, and
//   reconnects after a loss.
// The client is used by one thread at a time (the caller's inside start,
// then the network thread); every other shared member has its own lock or
// is atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "zavo/broker_uri.h"
#include "zavo/inbound_guard.h"
#include "zavo/outbox.h"
#include "zavo/subscription_set.h"

struct mosquitto;
struct mosquitto_message;

namespace mp::zavo {

// How start pauses between attempts; tests replace it so they do not sleep.
using SleepFunc = std::function<void(std::chrono::seconds)>;
void realSleep(std::chrono::seconds d);

// Called on the network thread for every received message; must not wait.
using ReceiveFunc = std::function<void(std::string topic, std::string payload)>;

struct SessionOptions {
    int startFailRetryCount = 10;                       // start makes startFailRetryCount-1 attempts
    SleepFunc sleep = realSleep;                        // start's pause of n*n seconds
    std::chrono::milliseconds connectTimeout{30000};    // wait for the broker's CONNACK
    std::chrono::milliseconds subscribeTimeout{10000};  // wait for the broker's SUBACK
    std::chrono::milliseconds stopQuiesce{250};         // stop lets publications in flight finish
    std::chrono::seconds keepAlive{30};
    std::chrono::milliseconds pingTimeout{10000};         // a PINGREQ unanswered this long gives the connection up
    std::chrono::milliseconds reconnectDelayMin{1000};    // first pause of the automatic reconnection, doubling
    std::chrono::milliseconds reconnectDelayMax{600000};  // longest pause: 10 minutes
    // A connection that stayed up this long (a keep-alive period) starts the
    // pauses again from reconnectDelayMin; one lost sooner counts as a failed
    // attempt, so a broker that drops the client right after each CONNACK
    // gets ever longer pauses, not a reconnection a second.
    std::chrono::milliseconds stableAfter{30000};
    std::size_t publishQueueDepth = 100;          // publications waiting for the broker's acknowledgement
    std::size_t publishQueueBytes = 1024 * 1024;  // and their topics and payloads together
    // A received payload larger than this is dropped, with a warning naming
    // its topic and size, before it is copied: no command of this bus comes
    // near it, and a hub has little memory to spare.
    std::size_t receivePayloadLimit = 256 * 1024;
};

struct SessionIdentity {
    std::string brokerUri;
    std::string clientId;
    std::string user;  // empty: no credentials are sent
    std::string password;
    bool cleanSession = true;
};

class MqttSession {
public:
    MqttSession(SessionIdentity identity, SessionOptions options, ReceiveFunc onReceive);
    ~MqttSession();  // stops
    MqttSession(const MqttSession&) = delete;
    MqttSession& operator=(const MqttSession&) = delete;

    // Logs "<MqttAd> Connecting to MQTT broker " and connects: up to
    // startFailRetryCount-1 attempts, each waiting at most connectTimeout for
    // the CONNACK, with the retry line and a pause of n*n seconds after the
    // n-th failure (the last included). Returns the last attempt's error.
    // Once connected, starts the network thread. Again after success: nothing.
    Err start();

    // Records the topic in the subscription set, has the network thread send
    // the request and waits at most subscribeTimeout for the answer (see
    // subscription_set.h for what stays recorded). While the connection is
    // down, only records it and returns "not connected; the topic is
    // subscribed after the reconnection": the restore subscribes it with the
    // others. Refused at once, recording nothing, before start has connected
    // or after stop ("The client is not currently connected.") and when the
    // client would refuse the topic.
    Err subscribe(const std::string& topic, std::uint8_t qos);

    // Queues the publication for the network thread, which sends it now or
    // after the (re)connection, in order; when connected, returns once the
    // client has it (written to the socket). An error when the topic or payload
    // cannot be sent, when the publish queue is full, or after stop; never
    // success for a publication that is then lost without a line.
    Err publish(std::string topic, std::string payload, std::uint8_t qos);

    // Before the process ends: waits at most `bound` until the broker has
    // acknowledged everything in the outbox (at once when it has), then
    // takes out and returns what it has not, oldest first. The session goes
    // on: a publication queued later is kept as before.
    std::vector<Outbox::Ref> drain(std::chrono::milliseconds bound);

    // Gives publications in flight stopQuiesce to be acknowledged, says
    // goodbye to the broker, ends the network thread. Publications never
    // acknowledged are dropped with a warning naming their topics.
    // Idempotent; the session cannot be started again.
    void stop();

    bool connected() const { return connected_; }
    SubscriptionSet::Topics subscriptions() const { return subs_.topics(); }

private:
    using Clock = std::chrono::steady_clock;

    // The outcome of driving the client: a MOSQ_ERR_ code and the errno
    // that goes with MOSQ_ERR_ERRNO.
    struct IoResult {
        int rc = 0;
        int savedErrno = 0;
        bool ok() const { return rc == 0; }
    };

    // Client thread (the caller's inside start, then the network thread).
    void configureClient();
    void resetClient();
    Err connectOnce();
    void onConnected();
    IoResult pollOnce(Clock::time_point until);
    void sendQueued();
    Clock::time_point keepAliveDue() const;
    void networkLoop();
    void serve();
    bool reconnect();
    std::chrono::milliseconds reconnectDelay(int failures) const;
    void farewell();
    void connectionLost(int rc, int savedErrno, const std::string& why = {});
    std::string clientErrorText(int rc, int savedErrno) const;

    void wake();
    bool waitWake(Clock::time_point until);

    static void onConnectCb(struct mosquitto*, void* self, int rc);
    static void onDisconnectCb(struct mosquitto*, void* self, int rc);
    static void onSubscribeCb(struct mosquitto*, void* self, int mid, int count, const int* granted);
    static void onPublishCb(struct mosquitto*, void* self, int mid);
    static void onMessageCb(struct mosquitto*, void* self, const struct mosquitto_message* m);
    static void onLogCb(struct mosquitto*, void* self, int level, const char* text);

    const SessionIdentity identity_;
    const std::optional<BrokerAddress> broker_;  // none: the URI did not parse, every attempt fails
    const SessionOptions opts_;
    const ReceiveFunc onReceive_;
    const int wakeFd_;  // eventfd: written by any thread, read by the client thread

    std::atomic<bool> started_{false};    // start has connected once
    std::atomic<bool> connected_{false};  // a CONNACK accepted the current connection
    std::atomic<bool> stopping_{false};
    SubscriptionSet subs_;
    Outbox outbox_;

    // Client thread only.
    struct mosquitto* client_ = nullptr;
    InboundGuard guard_;           // between the client's socket and the broker: keeps oversized messages out of memory
    std::optional<int> connack_;   // the CONNACK's code on the current attempt
    bool reconnecting_ = false;    // the client thread is the network thread
    std::optional<int> earlyAck_;  // a QoS 0 publication reported sent inside mosquitto_publish
    Clock::time_point lastRead_{}, lastWrite_{}, lastMisc_{};
    Clock::time_point connectedAt_{};            // when the current connection came up
    std::optional<Clock::time_point> pingSent_;  // a PINGREQ went out and its PINGRESP has not come yet
    int backoff_ = 0;  // failures since the last connection that held: the pause doubles with each
    static constexpr int kMaxBackoffSteps = 32;  // far past the longest pause; keeps the count bounded

    std::thread network_;  // caller's thread only
};

}  // namespace mp::zavo
