// The MQTT 3.1.1 session as a state machine: connecting with retries,
// keeping the connection alive, reconnecting after a loss, and what must
// survive a reconnection (the subscription set, the publications not yet
// acknowledged).
//
// It never reads a clock and never touches a socket. Its driver (client.h)
// gives it the time with every call, the bytes the broker sent and what
// happened to the connection; it gives back the bytes to write, the
// connection it wants (transport()), its next deadline, and what happened
// through its state (connected(), startState(), subscription outcomes,
// publications settled) and the log lines it writes. Received messages go
// to the ReceiveFunc as they are decoded. So every timing rule below is
// plain code that a test drives with any time.
//
// The rules:
// - start: "<MqttAd> Connecting to MQTT broker ", then up to
//   startFailRetryCount-1 attempts; after the n-th failure the line
//   "<MqttAd> Connection failed , retrying after n*n sec.... " and a pause
//   of n*n seconds (the last failure too); then the last attempt's error.
// - an attempt is the TCP connection, CONNECT and CONNACK together, within
//   connectTimeout.
// - keep-alive and ping time-out: keep_alive.h.
// - after a loss, the automatic reconnection: a first pause by backoff.h
//   (1 s, or more after a connection that did not hold); after a failed
//   attempt, a broker that refused the TCP connection (it is down) is tried
//   again after refusedRetry (1 s), any other failure (a CONNACK refusal, a
//   broker that accepts and drops or stays silent, a protocol fault) after
//   the doubling pause. Each failed attempt is logged at info with its
//   reason. The outbox sends every publication not acknowledged again, in
//   its order.
// - after each connection the whole subscription set is subscribed again in
//   one request per QoS; topics the broker refuses then are named in an
//   error line and asked for again on the same connection after a pause (1 s
//   doubling to 10 minutes) until it grants them.
// - a connection declared lost (protocol error, ping time-out, read or
//   write error, the broker closing) is dropped at once: the driver closes
//   its socket before the pause begins.
//
// Owner: the client's tasks, on the loop's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "loop/clock.h"
#include "mqtt/backoff.h"
#include "mqtt/broker_uri.h"
#include "mqtt/decoder.h"
#include "mqtt/keep_alive.h"
#include "mqtt/outbox.h"
#include "mqtt/subscribe.h"
#include "mqtt/subscription_set.h"

namespace mp::mqtt {

// Called for every received message as it is decoded; must not wait.
using ReceiveFunc = std::function<void(std::string topic, std::string payload, bool retained)>;

struct Options {
    int startFailRetryCount = 10;                       // start makes startFailRetryCount-1 attempts
    std::chrono::milliseconds connectTimeout{30000};    // TCP connection and CONNACK together
    std::chrono::milliseconds subscribeTimeout{10000};  // subscribe waits this long for the broker's SUBACK
    std::chrono::milliseconds stopQuiesce{250};         // stop lets publications in flight finish
    std::chrono::seconds keepAlive{30};
    std::chrono::milliseconds pingLead{1000};      // the PINGREQ goes out this long before the period ends
    std::chrono::milliseconds pingTimeout{10000};  // from the PINGREQ: unanswered this long gives the connection up
    std::chrono::milliseconds reconnectDelayMin{1000};    // first pause of the automatic reconnection, doubling
    std::chrono::milliseconds reconnectDelayMax{600000};  // longest pause: 10 minutes
    std::chrono::milliseconds refusedRetry{1000};         // the pause after a refused TCP connection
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
    // slicesPerTurn of them before the driver sends, looks at the deadlines
    // and lets the loop's other tasks run.
    std::size_t readSlice = 16 * 1024;
    int slicesPerTurn = 4;
};

struct Identity {
    std::string brokerUri;
    std::string clientId;
    std::string user;  // empty: no credentials are sent
    std::string password;
    bool cleanSession = true;  // false is refused by start: no state is kept across connections
};

class Session {
public:
    Session(Identity identity, Options options, ReceiveFunc onReceive);

    // ---- the caller's requests ---------------------------------------------

    // Begins start's attempts (see the rules). An error at once for a
    // persistent session (cleanSession false), after stop, or when already
    // begun.
    Err start(loop::TimePoint now);
    enum class StartState { NotStarted, Starting, Started, Failed };
    StartState startState() const { return startState_; }
    // The last attempt's error, once startState() is Failed.
    const Err& startError() const { return startError_; }

    // Records the topic in the subscription set and sends the request when
    // connected: its id for outcome(). While the connection is down, only
    // records it and gives "not connected; the topic is subscribed after the
    // reconnection". Refused at once, recording nothing, before start has
    // connected or after stop ("The client is not currently connected.") and
    // for a topic filter MQTT does not allow.
    Result<std::uint64_t> subscribe(const std::string& topic, std::uint8_t qos);
    std::optional<Err> subscribeOutcome(std::uint64_t id) { return subs_.outcome(id); }
    Err subscribeGaveUp(std::uint64_t id, std::chrono::milliseconds bound) { return subs_.gaveUp(id, bound); }

    // Queues the publication and sends it when connected, now or after the
    // (re)connection, in order: its sequence number for settled(). An error
    // when the topic or payload cannot be sent, when the outbox is full, or
    // after stop.
    Result<std::uint64_t> publish(std::string topic, std::string payload, std::uint8_t qos);
    // Out of the publisher's hands: written to the connection, acknowledged,
    // or the connection lost since (outbox.h).
    bool settled(std::uint64_t seq) const { return outbox_.settled(seq, written_); }
    bool outboxEmpty() const { return outbox_.empty(); }
    // Empties the outbox: what the broker never acknowledged, oldest first.
    std::vector<Outbox::Ref> takeUnacknowledged() { return outbox_.clear(); }

    // Says goodbye: DISCONNECT and stopQuiesce to write it when connected,
    // then stopped() (at once when not). Requests waiting for an answer end
    // as "connection lost", publications stay in the outbox.
    void stop(loop::TimePoint now);
    bool stopping() const { return phase_ == Phase::Stopping || phase_ == Phase::Stopped; }
    bool stopped() const { return phase_ == Phase::Stopped; }

    bool connected() const { return phase_ == Phase::Connected; }
    SubscriptionSet::Topics subscriptions() const { return subs_.topics(); }

    // ---- the driver's side ------------------------------------------------

    // The connection the session wants: a number for each new one, 0 for
    // none. The driver closes a socket opened for another number and opens
    // one for the wanted number (to broker()).
    std::uint64_t transport() const { return transport_; }
    const std::optional<BrokerAddress>& broker() const { return broker_; }
    // The wanted connection is up (TCP), or could not be made.
    void transportUp(loop::TimePoint now);
    void transportFailed(loop::TimePoint now, const Err& err, bool refused);
    // The broker's bytes; the broker closed the connection; reading or
    // writing it failed.
    void received(loop::TimePoint now, std::string_view bytes);
    void closedByPeer(loop::TimePoint now);
    void transportError(loop::TimePoint now, const Err& err);

    // The bytes for the broker; written(n) takes the first n as written.
    std::string_view output() const { return std::string_view(out_).substr(outPos_); }
    void written(loop::TimePoint now, std::size_t n);
    // Whether to read the broker's bytes now: not while a broker that sends
    // without reading our answers has made them pile up.
    bool wantsRead() const;

    // When tick() next has something to do; loop::kNever for nothing.
    loop::TimePoint deadline() const;
    void tick(loop::TimePoint now);

    const Options& options() const { return opts_; }

private:
    enum class Phase { Idle, Connecting, Connected, Pausing, Failed, Stopping, Stopped };
    struct Failure;

    void beginAttempt(loop::TimePoint now);
    void attemptFailed(loop::TimePoint now, const Failure& failure);
    void pauseFor(loop::TimePoint now, std::chrono::milliseconds d);
    void connectionUp(loop::TimePoint now);
    void connectionLost(loop::TimePoint now, const std::string& why);
    void protocolFault(loop::TimePoint now, const std::string& what);
    void dropTransport();
    void finishStopping();

    void queue(const std::string& bytes);
    void handle(loop::TimePoint now, Event& event);
    Err handlePacket(loop::TimePoint now, const Packet& p);
    void handleSuback(loop::TimePoint now, const Suback& s);
    void acknowledgeReceived(const PublishHead& head);
    void deliver(PublishHead& head, std::string payload);
    void dropOversized(const PublishHead& head);
    void sendQueued();
    void subscribeAgain(loop::TimePoint now);
    std::uint16_t takePacketId();

    const Identity identity_;
    const std::optional<BrokerAddress> broker_;  // none: the URI did not parse, every attempt fails
    const Options opts_;
    const ReceiveFunc onReceive_;

    Phase phase_ = Phase::Idle;
    StartState startState_ = StartState::NotStarted;
    Err startError_;
    int attempt_ = 0;               // start's attempt in progress (from 1)
    loop::TimePoint phaseEnd_{};    // Connecting: the attempt's deadline; Pausing: the pause's end; Stopping: quiesce
    bool tcpUp_ = false;            // Connecting: the TCP connection is up, the CONNACK awaited
    std::uint64_t transport_ = 0;   // the connection wanted now (0: none)
    std::uint64_t transports_ = 0;  // connections asked for so far

    SubscriptionSet subs_;
    Outbox outbox_;
    Decoder decoder_;
    KeepAlive keepAlive_;
    Backoff backoff_;         // between reconnection attempts
    Backoff restoreBackoff_;  // between re-subscriptions of refused topics, per connection
    loop::TimePoint connectedAt_{};
    std::vector<std::string> resubscribe_;  // refused by the restore, asked for again at resubscribeAt_
    loop::TimePoint resubscribeAt_ = loop::kNever;

    std::string out_;  // bytes for the broker not yet written, from outPos_
    std::size_t outPos_ = 0;
    std::uint64_t queued_ = 0;   // bytes queued for the broker since the session began
    std::uint64_t written_ = 0;  // and written

    std::set<std::uint16_t> idsInUse_;  // packet ids of our requests and publications in flight
    std::uint16_t lastId_ = 0;
    std::set<std::uint16_t> inboundQos2_;  // QoS 2 messages received whose PUBREL has not come yet
    std::vector<Event> events_;
};

}  // namespace mp::mqtt
