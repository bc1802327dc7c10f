// The connection to the broker: connecting with retries, keeping the
// connection alive, reconnecting after a loss, and what must survive a
// reconnection (the subscription set, the publications not yet
// acknowledged). MQTT 3.1.1 spoken by our own codec (mqtt/) over a
// plain non-blocking TCP socket (tcp_socket.h); no client library.
//
// Threads:
// - the caller's thread: start, subscribe, publish, drain, stop. start
//   drives the connection itself until the first one is up;
// - the network thread (started by start once connected) drives it from
//   then on: it waits in poll() for the socket and its wake-up event, with
//   the next deadline (keep-alive, ping time-out, connect time-out,
//   reconnection pause) as poll()'s time-out as the clock gives it (a clock
//   moved by hand signals the event instead), so an idle connection costs
//   no wake-ups but the keep-alive exchange, on no thread but this one. It
//   sends what subscribe and publish queued, reads the broker's bytes in
//   bounded slices (sending, deadlines and delivery run between them, so no
//   flood holds them up), hands received messages on without waiting, and
//   reconnects after a loss.
// The connection's state (socket, decoder, keep-alive, packet ids) belongs
// to one thread at a time (the caller's inside start, then the network
// thread); every other shared member has its own lock or is atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "common/timer.h"
#include "mqtt/backoff.h"
#include "mqtt/broker_uri.h"
#include "mqtt/decoder.h"
#include "mqtt/keep_alive.h"
#include "mqtt/outbox.h"
#include "mqtt/subscription_set.h"
#include "mqtt/tcp_socket.h"

namespace mp::mqtt {

// How start pauses between attempts; empty: a pause on the session's clock.
// Tests may record the pauses instead.
using SleepFunc = std::function<void(std::chrono::seconds)>;

// Called on the network thread for every received message; must not wait.
using ReceiveFunc = std::function<void(std::string topic, std::string payload)>;

struct SessionOptions {
    int startFailRetryCount = 10;  // start makes startFailRetryCount-1 attempts
    SleepFunc sleep;               // start's pause of n*n seconds; empty: on the clock
    // Every deadline and wait of the session runs on this timer service's
    // clock; none: the process's (TimerService::shared(), the steady clock).
    TimerService* timers = nullptr;
    std::chrono::milliseconds connectTimeout{30000};    // TCP connection and CONNACK together
    std::chrono::milliseconds subscribeTimeout{10000};  // wait for the broker's SUBACK
    std::chrono::milliseconds stopQuiesce{250};         // stop lets publications in flight finish
    std::chrono::seconds keepAlive{30};
    std::chrono::milliseconds pingTimeout{10000};  // from the PINGREQ: unanswered this long gives the connection up
    std::chrono::milliseconds reconnectDelayMin{1000};    // first pause of the automatic reconnection, doubling
    std::chrono::milliseconds reconnectDelayMax{600000};  // longest pause: 10 minutes
    // A connection that stayed up this long (a keep-alive period) starts the
    // pauses again from reconnectDelayMin (backoff.h).
    std::chrono::milliseconds stableAfter{30000};
    std::size_t publishQueueDepth = 100;          // publications waiting for the broker's acknowledgement
    std::size_t publishQueueBytes = 1024 * 1024;  // and their topics and payloads together
    // A received payload larger than this is skipped as it is read, never
    // held, and dropped with a warning naming its topic and size: no command
    // of this bus comes near it, and a hub has little memory to spare.
    std::size_t receivePayloadLimit = 256 * 1024;
    // The broker's bytes are read in slices of this size, at most
    // slicesPerTurn of them before the network thread sends, looks at its
    // deadlines and waits again.
    std::size_t readSlice = 16 * 1024;
    int slicesPerTurn = 4;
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
    // startFailRetryCount-1 attempts, each bounded by connectTimeout, with the
    // retry line and a pause of n*n seconds after the n-th failure (the last
    // included). Returns the last attempt's error. Once connected, starts the
    // network thread. Again after success: nothing.
    Err start();

    // Records the topic in the subscription set, has the network thread send
    // the request and waits at most subscribeTimeout for the answer (see
    // subscription_set.h for what stays recorded). While the connection is
    // down, only records it and returns "not connected; the topic is
    // subscribed after the reconnection": the restore subscribes it with the
    // others. Refused at once, recording nothing, before start has connected
    // or after stop ("The client is not currently connected.") and for a
    // topic filter MQTT does not allow.
    Err subscribe(const std::string& topic, std::uint8_t qos);

    // Queues the publication for the network thread, which sends it now or
    // after the (re)connection, in order; when connected, returns once it is
    // in the connection's send buffer. An error when the topic or payload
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
    struct WakeEvent;  // an eventfd any thread may signal, and a clock moved by hand
    enum class Phase { Connecting, Connected };

    // Connection owner (the caller's thread inside start, then the network thread).
    Err connectOnce();
    void onConnected();
    void networkLoop();
    void serve();
    bool reconnect();
    bool pauseFor(std::chrono::milliseconds d);
    void farewell();
    void connectionLost(const std::string& why);
    void closeConnection();

    // Waits until the socket is ready as asked, a wake-up, or `deadline`;
    // returns the socket's poll events (0 without a socket).
    short waitIo(Clock::time_point deadline, bool wantRead, bool wantWrite);

    void queue(const std::string& bytes);
    Err flush();
    std::size_t pendingOut() const { return out_.size() - outPos_; }
    Err readSlices();
    Err handle(mqtt::Event& event);
    Err handlePacket(const mqtt::Packet& p);
    void deliver(mqtt::PublishHead& head, std::string payload);
    void dropOversized(const mqtt::PublishHead& head);
    void acknowledgeReceived(const mqtt::PublishHead& head);
    void sendQueued();
    std::uint16_t takePacketId();

    void wake();

    const SessionIdentity identity_;
    const std::optional<BrokerAddress> broker_;  // none: the URI did not parse, every attempt fails
    const SessionOptions opts_;
    TimerService& timers_;
    Clock& clock_;  // the timer service's
    const ReceiveFunc onReceive_;
    const std::unique_ptr<WakeEvent> wakeEvent_;  // watches clock_ from construction to destruction

    std::atomic<bool> started_{false};    // start has connected once
    std::atomic<bool> connected_{false};  // a CONNACK accepted the current connection
    std::atomic<bool> stopping_{false};
    SubscriptionSet subs_;
    Outbox outbox_;

    // Connection owner only.
    TcpSocket socket_;
    mqtt::Decoder decoder_;
    Phase phase_ = Phase::Connecting;
    std::optional<std::uint8_t> connack_;  // the CONNACK's code on the current attempt
    bool reconnecting_ = false;            // the owner is the network thread
    std::string out_;                      // bytes for the broker not yet written, from outPos_
    std::size_t outPos_ = 0;
    KeepAlive keepAlive_;
    Backoff backoff_;
    Clock::time_point connectedAt_{};   // when the current connection came up
    std::set<std::uint16_t> idsInUse_;  // packet ids of our requests and publications in flight
    std::uint16_t lastId_ = 0;
    std::set<std::uint16_t> inboundQos2_;  // QoS 2 messages received whose PUBREL has not come yet
    std::vector<char> readBuf_;
    std::vector<mqtt::Event> events_;

    std::thread network_;  // caller's thread only
};

}  // namespace mp::mqtt
