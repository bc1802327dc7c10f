#include "mqtt/session.h"

#include <algorithm>
#include <utility>

#include "common/log.h"
#include "common/printable.h"
#include "mqtt/connect.h"
#include "mqtt/disconnect.h"
#include "mqtt/log_text.h"
#include "mqtt/ping.h"
#include "mqtt/publish.h"
#include "mqtt/qos2.h"
#include "mqtt/subscribe.h"
#include "mqtt/topic_name.h"

namespace mp::mqtt {

namespace {

const char* const kSessionNotConnectedText = "The client is not currently connected.";

// Subscribe while the connection is down: the topic is recorded and the
// restore subscribes it.
const char* const kSubscribeOnReconnectionText = "not connected; the topic is subscribed after the reconnection";

// Bytes for the broker not yet written beyond which the session stops
// reading: a broker that sends without reading our acknowledgements cannot
// make the output grow without bound.
constexpr std::size_t kMaxPendingOut = 256 * 1024;

std::string joinTopics(const std::vector<std::string>& topics) {
    std::string out;
    for (const auto& t : topics) out += (out.empty() ? "" : ", ") + printable(t);
    return out;
}

}  // namespace

// Why an attempt failed: its error (start returns the last one) and what
// kind of failure it was (which pause follows, what the line says).
struct Session::Failure {
    enum class Kind { TcpRefused, Network, Timeout, Refused, Protocol };
    Kind kind;
    std::string text;
    std::uint8_t code = 0;  // Refused: the CONNACK's return code
};

Session::Session(Identity identity, Options options, ReceiveFunc onReceive)
    : identity_(std::move(identity)),
      broker_(parseBrokerUri(identity_.brokerUri)),
      opts_(options),
      onReceive_(std::move(onReceive)),
      outbox_(opts_.publishQueueDepth, opts_.publishQueueBytes),
      decoder_(opts_.receivePayloadLimit),
      keepAlive_(opts_.keepAlive, opts_.pingTimeout, opts_.pingLead),
      backoff_(opts_.reconnectDelayMin, opts_.reconnectDelayMax, opts_.stableAfter),
      restoreBackoff_(opts_.reconnectDelayMin, opts_.reconnectDelayMax, opts_.stableAfter) {}

// ---- the caller's requests ------------------------------------------------------

Err Session::start(loop::TimePoint now) {
    if (stopping()) return error(kSessionNotConnectedText);
    if (startState_ == StartState::Starting || startState_ == StartState::Started) return {};
    // Every connection starts a clean session on the broker, and the outbox
    // and subscription set stand in for what a persistent one would keep:
    // half of one (the broker's half) would deliver twice or lose.
    if (!identity_.cleanSession)
        return error("a persistent session (clean session off) is not supported: every connection starts clean");
    log::info("<MqttAd> Connecting to MQTT broker ");
    startState_ = StartState::Starting;
    attempt_ = 1;
    if (opts_.startFailRetryCount <= 1) {
        startState_ = StartState::Failed;
        startError_ = error("no connection attempt was made");
        phase_ = Phase::Failed;
        return {};
    }
    beginAttempt(now);
    return {};
}

Result<std::uint64_t> Session::subscribe(const std::string& topic, std::uint8_t qos) {
    if (startState_ != StartState::Started || stopping()) return {0, error(kSessionNotConnectedText)};
    if (Err err = checkTopicFilter(topic)) return {0, err};
    if (qos > 2) return {0, error("Invalid function arguments provided.")};
    const auto id = subs_.add(topic, qos);
    if (!id) return {0, error(kSubscribeOnReconnectionText)};
    sendQueued();
    return {*id, {}};
}

Result<std::uint64_t> Session::publish(std::string topic, std::string payload, std::uint8_t qos) {
    if (stopping()) return {0, error(kSessionNotConnectedText)};
    if (Err err = checkTopicName(topic)) return {0, err};
    if (payload.size() + topic.size() + 4 > kMaxRemainingLength) return {0, error("Payload too large.")};
    if (qos > 2) return {0, error("Invalid function arguments provided.")};
    auto queued = outbox_.push(std::move(topic), std::move(payload), qos);
    if (queued.err) return queued;
    sendQueued();
    return queued;
}

void Session::stop(loop::TimePoint now) {
    if (stopping()) return;
    if (startState_ == StartState::Starting) {
        startState_ = StartState::Failed;
        startError_ = error(kSessionNotConnectedText);
    }
    subs_.connectionLost();  // a subscribe waiting for its answer returns
    if (phase_ == Phase::Connected) {
        queue(encodeDisconnect());
        phase_ = Phase::Stopping;
        phaseEnd_ = now + opts_.stopQuiesce;
        return;
    }
    finishStopping();
}

// ---- the driver's side ----------------------------------------------------------

void Session::transportUp(loop::TimePoint now) {
    if (phase_ != Phase::Connecting || tcpUp_ || transport_ == 0) return;
    (void)now;
    tcpUp_ = true;
    queue(encodeConnect({identity_.clientId, identity_.user, identity_.password, identity_.cleanSession,
                         static_cast<std::uint16_t>(opts_.keepAlive.count())}));
}

void Session::transportFailed(loop::TimePoint now, const Err& err, bool refused) {
    if (phase_ != Phase::Connecting || transport_ == 0) return;
    attemptFailed(now, {refused ? Failure::Kind::TcpRefused : Failure::Kind::Network,
                        "network error: connect to " + broker_->text() + ": " + err.text()});
}

void Session::received(loop::TimePoint now, std::string_view bytes) {
    if (transport_ == 0) return;
    std::vector<Event> events;
    events.swap(events_);
    events.clear();
    Err broken = decoder_.feed(bytes, events);
    const std::uint64_t connection = transport_;
    // The packets before a fault still count.
    for (auto& event : events) {
        handle(now, event);
        if (transport_ != connection) break;  // the connection ended on this packet
    }
    events.clear();
    events_.swap(events);
    if (broken && transport_ == connection) protocolFault(now, broken.text());
}

void Session::closedByPeer(loop::TimePoint now) {
    if (transport_ == 0) return;
    const std::string where = decoder_.position();
    const std::string text = where.empty() ? "The connection was lost." : "the broker closed the connection " + where;
    transportError(now, error(text));
}

void Session::transportError(loop::TimePoint now, const Err& err) {
    if (transport_ == 0) return;
    switch (phase_) {
        case Phase::Connecting:
            attemptFailed(now, {Failure::Kind::Network, "network error: " + broker_->text() + ": " + err.text()});
            break;
        case Phase::Connected:
            connectionLost(now, err.text());
            break;
        case Phase::Stopping:
            finishStopping();
            break;
        default:
            break;
    }
}

void Session::written(loop::TimePoint now, std::size_t n) {
    n = std::min(n, out_.size() - outPos_);
    outPos_ += n;
    written_ += n;
    if (n > 0) keepAlive_.sent(now);
    if (outPos_ == out_.size()) {
        out_.clear();
        outPos_ = 0;
        if (out_.capacity() > 64 * 1024) out_.shrink_to_fit();
        if (phase_ == Phase::Stopping) finishStopping();
    }
}

bool Session::wantsRead() const { return out_.size() - outPos_ < kMaxPendingOut; }

loop::TimePoint Session::deadline() const {
    switch (phase_) {
        case Phase::Connecting:
        case Phase::Pausing:
        case Phase::Stopping:
            return phaseEnd_;
        case Phase::Connected:
            return std::min(keepAlive_.next(), resubscribeAt_);
        default:
            return loop::kNever;
    }
}

void Session::tick(loop::TimePoint now) {
    switch (phase_) {
        case Phase::Connecting:
            if (now < phaseEnd_) return;
            attemptFailed(now, {Failure::Kind::Timeout,
                                tcpUp_ ? "no CONNACK within " + secondsText(opts_.connectTimeout) + " s"
                                       : "network error: connect to " + broker_->text() +
                                             ": no TCP connection within " + secondsText(opts_.connectTimeout) + " s"});
            return;
        case Phase::Pausing:
            if (now < phaseEnd_) return;
            if (startState_ == StartState::Starting) {
                if (attempt_ + 1 >= opts_.startFailRetryCount) {
                    startState_ = StartState::Failed;
                    phase_ = Phase::Failed;
                    return;
                }
                ++attempt_;
            } else {
                log::debug("<MqttAd> Reconnecting to MQTT broker ");
            }
            beginAttempt(now);
            return;
        case Phase::Connected:
            switch (keepAlive_.due(now)) {
                case KeepAlive::Due::PingTimedOut:
                    connectionLost(now, "no PINGRESP within " + secondsText(opts_.pingTimeout) + " s");
                    return;
                case KeepAlive::Due::Ping:
                    queue(encodePingreq());
                    keepAlive_.pingSent(now);
                    break;
                case KeepAlive::Due::Nothing:
                    break;
            }
            if (now >= resubscribeAt_) subscribeAgain(now);
            return;
        case Phase::Stopping:
            if (now >= phaseEnd_) finishStopping();
            return;
        default:
            return;
    }
}

// ---- connections ----------------------------------------------------------------

void Session::beginAttempt(loop::TimePoint now) {
    dropTransport();
    phase_ = Phase::Connecting;
    tcpUp_ = false;
    phaseEnd_ = now + opts_.connectTimeout;
    if (!broker_) return attemptFailed(now, {Failure::Kind::Network, "no servers defined to connect to"});
    transport_ = ++transports_;
}

void Session::attemptFailed(loop::TimePoint now, const Failure& failure) {
    dropTransport();
    if (startState_ == StartState::Starting) {
        // Start reports its failures itself: the retry line now, the last
        // error when it gives up.
        startError_ = error(failure.text);
        log::info("<MqttAd> Connection failed , retrying after " + std::to_string(attempt_ * attempt_) + " sec.... ");
        phase_ = Phase::Pausing;
        phaseEnd_ = now + std::chrono::seconds(attempt_ * attempt_);
        return;
    }
    std::string why = failure.text;
    if (failure.kind == Failure::Kind::Refused) {
        log::error("<MqttAd> Connection refused by MQTT broker . Error : " + connackText(failure.code));
        why = "refused by the broker with code " + std::to_string(failure.code) + ": " + connackText(failure.code);
    }
    log::info("<MqttAd> Reconnection failed : " + why);
    // A broker that is down refuses at once and costs nothing to try again:
    // the agent is back within a second of its return. Any other failure
    // (a broker that refuses us, drops us or stays silent) doubles the pause.
    pauseFor(now, failure.kind == Failure::Kind::TcpRefused ? opts_.refusedRetry : backoff_.attemptFailed());
}

void Session::pauseFor(loop::TimePoint now, std::chrono::milliseconds d) {
    log::debug("<MqttAd> Next connection attempt in " + secondsText(d) + " s");
    phase_ = Phase::Pausing;
    phaseEnd_ = now + d;
}

// The CONNACK accepted the connection: restore the subscription set in one
// request per QoS (one request in this system), then send what waits.
void Session::connectionUp(loop::TimePoint now) {
    phase_ = Phase::Connected;
    connectedAt_ = now;
    keepAlive_.connected(now);
    if (startState_ == StartState::Starting) startState_ = StartState::Started;
    log::info("<MqttAd> Connection established with MQTT broker .");
    restoreBackoff_.reset();
    std::map<std::uint8_t, std::vector<std::string>> byQos;
    for (const auto& [topic, qos] : subs_.restoring()) byQos[qos].push_back(topic);
    for (auto& [qos, topics] : byQos) {
        std::vector<std::pair<std::string, std::uint8_t>> filters;
        for (const auto& t : topics) filters.emplace_back(t, qos);
        const std::uint16_t id = takePacketId();
        queue(encodeSubscribe(id, filters));
        subs_.restoreSent(id, std::move(topics));
    }
    sendQueued();
}

void Session::connectionLost(loop::TimePoint now, const std::string& why) {
    dropTransport();  // at once: nothing of the lost connection stays open through the pause
    // Requests and publications of the lost connection go back to waiting.
    subs_.connectionLost();
    outbox_.connectionLost();
    log::error("<MqttAd> Connection lost with MQTT broker . Error : " + why);
    pauseFor(now, backoff_.connectionLost(connectedAt_, now));
}

void Session::protocolFault(loop::TimePoint now, const std::string& what) {
    const std::string text = "protocol error: " + what;
    switch (phase_) {
        case Phase::Connecting:
            attemptFailed(now, {Failure::Kind::Protocol, text});
            break;
        case Phase::Connected:
            connectionLost(now, text);
            break;
        case Phase::Stopping:
            finishStopping();
            break;
        default:
            break;
    }
}

// Forgets everything of the current connection; the driver closes its socket.
void Session::dropTransport() {
    transport_ = 0;
    tcpUp_ = false;
    decoder_.reset();
    queued_ -= out_.size() - outPos_;  // never written
    out_.clear();
    outPos_ = 0;
    idsInUse_.clear();
    inboundQos2_.clear();
    resubscribe_.clear();
    resubscribeAt_ = loop::kNever;
}

void Session::finishStopping() {
    dropTransport();
    phase_ = Phase::Stopped;
}

// ---- packets --------------------------------------------------------------------

void Session::queue(const std::string& bytes) {
    out_.append(bytes);
    queued_ += bytes.size();
}

void Session::handle(loop::TimePoint now, Event& event) {
    keepAlive_.received(now);
    if (auto* p = std::get_if<Packet>(&event)) {
        if (Err err = handlePacket(now, *p)) protocolFault(now, err.text());
        return;
    }
    if (phase_ == Phase::Connecting) return protocolFault(now, "PUBLISH before the CONNACK");
    if (auto* pub = std::get_if<Publish>(&event)) {
        acknowledgeReceived(pub->head);
        deliver(pub->head, std::move(pub->payload));
    } else if (auto* skipped = std::get_if<SkippedPublish>(&event)) {
        acknowledgeReceived(skipped->head);
        dropOversized(skipped->head);
    }
}

// PUBACK for QoS 1, PUBREC for QoS 2; a QoS 2 message counts as received
// until its PUBREL, and a copy sent again meanwhile is not delivered twice.
void Session::acknowledgeReceived(const PublishHead& head) {
    if (head.qos == 1) queue(encodePuback(head.packetId));
    if (head.qos == 2) queue(encodePubrec(head.packetId));
}

void Session::deliver(PublishHead& head, std::string payload) {
    if (head.qos == 2 && !inboundQos2_.insert(head.packetId).second) return;  // a copy of one already delivered
    if (onReceive_) onReceive_(std::move(head.topic), std::move(payload), head.retain);
}

void Session::dropOversized(const PublishHead& head) {
    if (head.qos == 2 && !inboundQos2_.insert(head.packetId).second) return;
    log::warn("<MqttAd> Message too large, dropped from TOPIC: " + printable(head.topic) + " (" +
              std::to_string(head.payloadBytes) + " bytes, the limit is " + std::to_string(opts_.receivePayloadLimit) +
              ")");
}

// A fault returns what is wrong; the caller names it a protocol error.
Err Session::handlePacket(loop::TimePoint now, const Packet& p) {
    if (phase_ == Phase::Connecting) {
        if (p.type != PacketType::Connack)
            return error(packetName(static_cast<unsigned>(p.type)) + " before the CONNACK");
        auto ack = decodeConnack(p.body);
        if (ack.err) return ack.err;
        if (ack.value.code == 0) {
            connectionUp(now);
        } else {
            attemptFailed(
                now, {Failure::Kind::Refused, "connection refused: " + connackText(ack.value.code), ack.value.code});
        }
        return {};
    }
    switch (p.type) {
        case PacketType::Suback: {
            auto s = decodeSuback(p.body);
            if (s.err) return s.err;
            handleSuback(now, s.value);
            return {};
        }
        case PacketType::Puback:     // QoS 1 publication done
        case PacketType::Pubcomp: {  // QoS 2 publication done
            auto id = p.type == PacketType::Puback ? decodePuback(p.body) : decodePubcomp(p.body);
            if (id.err) return id.err;
            idsInUse_.erase(id.value);
            (void)outbox_.acknowledged(id.value);
            return {};
        }
        case PacketType::Pubrec: {
            auto id = decodePubrec(p.body);
            if (id.err) return id.err;
            queue(encodePubrel(id.value));
            return {};
        }
        case PacketType::Pubrel: {
            auto id = decodePubrel(p.body);
            if (id.err) return id.err;
            inboundQos2_.erase(id.value);
            queue(encodePubcomp(id.value));
            return {};
        }
        case PacketType::Pingresp:
            if (Err err = decodePingresp(p.body)) return err;
            keepAlive_.pingAnswered(now);
            return {};
        case PacketType::Unsuback:
            return {};  // no UNSUBSCRIBE is ever sent; nothing waits for it
        default:
            return error("unexpected " + packetName(static_cast<unsigned>(p.type)) + " on an established connection");
    }
}

void Session::handleSuback(loop::TimePoint now, const Suback& s) {
    idsInUse_.erase(s.packetId);
    const auto answer = subs_.answered(s.packetId, std::vector<int>(s.codes.begin(), s.codes.end()));
    using Kind = SubscriptionSet::Answer::Kind;
    switch (answer.kind) {
        case Kind::Restore:
            if (answer.refused.empty()) break;
            // Connected but deaf to these topics: they are asked for again
            // on this connection after a pause, until the broker grants them.
            log::error("Can't subscribe. Error :subscription refused by the broker for " + joinTopics(answer.refused));
            resubscribe_.insert(resubscribe_.end(), answer.refused.begin(), answer.refused.end());
            if (resubscribeAt_ == loop::kNever) {
                const auto pause = restoreBackoff_.attemptFailed();
                resubscribeAt_ = now + pause;
                log::debug("<MqttAd> Subscribing again in " + secondsText(pause) + " s");
            }
            break;
        case Kind::Late:
            for (const auto& topic : answer.granted)
                log::info("<MqttAd> Late subscription acknowledgement, topic kept:" + topic);
            for (const auto& topic : answer.refused)
                log::error("<MqttAd> Late subscription refused by the broker, topic removed:" + topic);
            for (const auto& topic : answer.refusedKept)
                log::error("<MqttAd> Late subscription refused by the broker, earlier subscription kept:" + topic);
            break;
        case Kind::Unknown:
            log::debug("<MqttAd> Acknowledgement of an unknown subscription request " + std::to_string(s.packetId));
            break;
        case Kind::Waited:
            break;
    }
}

// The topics the restore could not subscribe, asked for again (those
// still wanted), in one request per QoS.
void Session::subscribeAgain(loop::TimePoint now) {
    (void)now;
    std::map<std::uint8_t, std::vector<std::string>> byQos;
    for (const auto& topic : resubscribe_)
        if (auto qos = subs_.qosOf(topic)) byQos[*qos].push_back(topic);
    resubscribe_.clear();
    resubscribeAt_ = loop::kNever;
    for (auto& [qos, topics] : byQos) {
        std::vector<std::pair<std::string, std::uint8_t>> filters;
        for (const auto& t : topics) filters.emplace_back(t, qos);
        log::debug("<MqttAd> Subscribing again to topics:" + joinTopics(topics));
        const std::uint16_t id = takePacketId();
        queue(encodeSubscribe(id, filters));
        subs_.restoreSent(id, std::move(topics));
    }
}

// Sends the queued subscription requests and the waiting publications,
// oldest first.
void Session::sendQueued() {
    if (phase_ != Phase::Connected) return;
    for (const auto& q : subs_.takeQueued()) {
        const std::uint16_t id = takePacketId();
        queue(encodeSubscribe(id, {{q.topic, q.qos}}));
        subs_.sent(q.id, id);
    }
    while (Outbox::Ref pub = outbox_.nextUnsent()) {
        const auto qos = static_cast<std::uint8_t>(pub->qos);
        const std::uint16_t id = qos > 0 ? takePacketId() : 0;
        queue(encodePublish({pub->topic, pub->payload, qos, false, false, id}));
        if (qos > 0)
            outbox_.handedOver(pub->seq, id, queued_);
        else
            outbox_.remove(pub->seq);  // QoS 0: nothing will acknowledge it
    }
}

// A packet id no request or publication in flight uses.
std::uint16_t Session::takePacketId() {
    for (;;) {
        lastId_ = static_cast<std::uint16_t>(lastId_ == 65535 ? 1 : lastId_ + 1);
        if (idsInUse_.insert(lastId_).second) return lastId_;
    }
}

}  // namespace mp::mqtt
