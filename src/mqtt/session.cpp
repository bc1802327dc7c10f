#include "mqtt/session.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <map>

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

// How the client settings are carried out:
// - connect time-out: the TCP connection and the CONNACK together, bounded
//   by connectTimeout on the session's clock.
// - keep-alive and ping time-out: keep_alive.h decides, the network thread
//   sends the PINGREQ and gives the connection up pingTimeout after it.
// - reconnection: pauses by backoff.h (1 s doubling to 10 minutes, from the
//   shortest again only after a connection that held a keep-alive period).
//   Each attempt starts a fresh connection; the outbox sends again every
//   publication not acknowledged, in its order.
// - a connection declared lost (protocol error, ping time-out, read or
//   write error, the broker closing) has its socket closed at once.
// - write time-out: none is wanted; the socket is written when poll() says
//   it can take more.
// - ordered delivery and the client's message queue: the dispatcher's
//   receive queue and delivery thread.
// - received messages larger than receivePayloadLimit: the decoder skips
//   their payload as it arrives; the session acknowledges them as any other
//   and drops them with the warning naming topic and size.

namespace mp::mqtt {

namespace {

const char* const kNotConnectedText = "The client is not currently connected.";
const char* const kConnectionLostText = "The connection was lost.";

// Subscribe while the connection is down: the topic is recorded and the
// restore subscribes it.
const char* const kSubscribeOnReconnectionText = "not connected; the topic is subscribed after the reconnection";

// How long publish waits for the network thread to take a publication into
// the connection's send buffer; it takes microseconds unless the connection
// breaks.
constexpr std::chrono::seconds kHandOverWait{1};

// Bytes for the broker not yet written beyond which the network thread
// stops reading: a broker that sends without reading our acknowledgements
// cannot make the send buffer grow without bound.
constexpr std::size_t kMaxPendingOut = 256 * 1024;

}  // namespace

struct MqttSession::WakeEvent final : ClockWatcher {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ~WakeEvent() override {
        if (fd >= 0) ::close(fd);
    }
    void timeMoved() override { signal(); }
    void signal() const {
        const std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    }
    void drain() const {
        std::uint64_t count = 0;
        (void)!::read(fd, &count, sizeof count);
    }
};

MqttSession::MqttSession(SessionIdentity identity, SessionOptions options, ReceiveFunc onReceive)
    : identity_(std::move(identity)),
      broker_(parseBrokerUri(identity_.brokerUri)),
      opts_(std::move(options)),
      timers_(opts_.timers ? *opts_.timers : TimerService::shared()),
      clock_(timers_.clock()),
      onReceive_(std::move(onReceive)),
      wakeEvent_(std::make_unique<WakeEvent>()),
      subs_(clock_),
      outbox_(opts_.publishQueueDepth, opts_.publishQueueBytes, clock_),
      decoder_(opts_.receivePayloadLimit),
      keepAlive_(opts_.keepAlive, opts_.pingTimeout),
      backoff_(opts_.reconnectDelayMin, opts_.reconnectDelayMax, opts_.stableAfter),
      readBuf_(std::max<std::size_t>(opts_.readSlice, 1)) {
    clock_.watch(*wakeEvent_);
}

MqttSession::~MqttSession() {
    stop();
    clock_.unwatch(*wakeEvent_);
}

// ---- caller's thread ----------------------------------------------------------

Err MqttSession::start() {
    if (network_.joinable()) return {};
    if (stopping_) return error(kNotConnectedText);
    log::info("<MqttAd> Connecting to MQTT broker ");
    Err last = error("no connection attempt was made");
    for (int n = 1; n < opts_.startFailRetryCount; ++n) {
        last = connectOnce();
        if (last.ok()) {
            started_ = true;
            onConnected();
            // From here on only the network thread touches the connection.
            network_ = std::thread([this] { networkLoop(); });
            return {};
        }
        log::info("<MqttAd> Connection failed , retrying after " + std::to_string(n * n) + " sec.... ");
        if (opts_.sleep)
            opts_.sleep(std::chrono::seconds(n * n));
        else
            clock_.sleepFor(std::chrono::seconds(n * n));
    }
    return last;
}

Err MqttSession::subscribe(const std::string& topic, std::uint8_t qos) {
    if (!started_ || stopping_) return error(kNotConnectedText);
    if (Err err = mqtt::checkTopicFilter(topic)) return err;
    if (qos > 2) return error("Invalid function arguments provided.");
    const auto id = subs_.add(topic, qos);
    if (!id) return error(kSubscribeOnReconnectionText);
    wake();
    return subs_.wait(*id, opts_.subscribeTimeout);
}

Err MqttSession::publish(std::string topic, std::string payload, std::uint8_t qos) {
    if (stopping_) return error(kNotConnectedText);
    if (Err err = mqtt::checkTopicName(topic)) return err;
    if (payload.size() + topic.size() + 4 > mqtt::kMaxRemainingLength) return error("Payload too large.");
    if (qos > 2) return error("Invalid function arguments provided.");
    auto queued = outbox_.push(std::move(topic), std::move(payload), qos);
    if (queued.err) return queued.err;
    wake();
    // Connected: return once the network thread has it, as a direct
    // hand-over would (the start-up ends the process right after its report).
    if (connected_) outbox_.waitHandedOver(queued.value, kHandOverWait);
    return {};
}

std::vector<Outbox::Ref> MqttSession::drain(std::chrono::milliseconds bound) {
    (void)outbox_.waitEmpty(bound);
    return outbox_.clear();
}

void MqttSession::stop() {
    if (stopping_) return;
    // Publications in flight get stopQuiesce to be acknowledged.
    if (connected_) (void)outbox_.waitEmpty(opts_.stopQuiesce);
    if (stopping_.exchange(true)) return;
    wake();
    if (network_.joinable()) network_.join();
    connected_ = false;
    closeConnection();       // start's connection when no network thread ever ran
    subs_.connectionLost();  // a Subscribe waiting on another thread returns
    for (const Outbox::Ref& pub : outbox_.clear())
        log::warn("<MqttAd> Stopped before the broker acknowledged, message dropped for TOPIC: " +
                  printable(pub->topic));
}

void MqttSession::wake() { wakeEvent_->signal(); }

// ---- connection owner -----------------------------------------------------------

// Closes the socket and forgets everything of the last connection.
void MqttSession::closeConnection() {
    socket_.close();
    decoder_.reset();
    out_.clear();
    outPos_ = 0;
    connack_.reset();
    idsInUse_.clear();
    inboundQos2_.clear();
}

// One attempt: the TCP connection and CONNECT, then the wait for the
// CONNACK, all within connectTimeout.
Err MqttSession::connectOnce() {
    closeConnection();
    phase_ = Phase::Connecting;
    if (!broker_) return error("no servers defined to connect to");
    if (stopping_) return error(kNotConnectedText);
    const std::string where = broker_->text();
    if (Err err = socket_.connect(broker_->host, broker_->port))
        return error("network error: connect to " + where + ": " + err.text());
    const auto deadline = clock_.now() + opts_.connectTimeout;
    bool tcpUp = false;
    queue(mqtt::encodeConnect({identity_.clientId, identity_.user, identity_.password, identity_.cleanSession,
                               static_cast<std::uint16_t>(opts_.keepAlive.count())}));
    Err failed;
    while (!failed) {
        if (stopping_) {
            failed = error(kNotConnectedText);
            break;
        }
        if (clock_.now() >= deadline) {
            failed = error(tcpUp ? "no CONNACK within " + secondsText(opts_.connectTimeout) + " s"
                                 : "network error: connect to " + where + ": no TCP connection within " +
                                       secondsText(opts_.connectTimeout) + " s");
            break;
        }
        const short ev = waitIo(deadline, tcpUp, !tcpUp || pendingOut() > 0);
        if (!tcpUp) {
            if (!(ev & (POLLOUT | POLLERR | POLLHUP))) continue;
            Err err;
            switch (socket_.finishConnect(err)) {
                case TcpSocket::Progress::InProgress:
                    continue;
                case TcpSocket::Progress::Failed:
                    failed = error("network error: connect to " + where + ": " + err.text());
                    continue;
                case TcpSocket::Progress::Connected:
                    tcpUp = true;
                    break;
            }
        }
        if (Err err = flush()) {
            failed = error("network error: " + where + ": " + err.text());
            continue;
        }
        if (ev & (POLLIN | POLLHUP | POLLERR)) {
            if (Err err = readSlices()) {
                failed = error("network error: " + where + ": " + err.text());
                continue;
            }
        }
        if (connack_) break;
    }
    if (failed) {
        closeConnection();
        return failed;
    }
    if (*connack_ != 0) {
        const std::string text = mqtt::connackText(*connack_);
        // start reports its own refusals; a refused reconnection is only seen here.
        if (reconnecting_) log::error("<MqttAd> Connection refused by MQTT broker . Error : " + text);
        closeConnection();
        return error("connection refused: " + text);
    }
    return {};
}

// The connection is up: restore the subscription set in one request per
// QoS (one request in this system), then send what waits.
void MqttSession::onConnected() {
    // The time first: whoever reads the line below may move a test clock on.
    connectedAt_ = clock_.now();
    keepAlive_.connected(connectedAt_);
    phase_ = Phase::Connected;
    connected_ = true;
    log::info("<MqttAd> Connection established with MQTT broker .");
    std::map<std::uint8_t, std::vector<std::string>> byQos;
    for (const auto& [topic, qos] : subs_.restoring()) byQos[qos].push_back(topic);
    for (auto& [qos, topics] : byQos) {
        std::vector<std::pair<std::string, std::uint8_t>> filters;
        for (const auto& t : topics) filters.emplace_back(t, qos);
        const std::uint16_t id = takePacketId();
        queue(mqtt::encodeSubscribe(id, filters));
        subs_.restoreSent(id, std::move(topics));
    }
    sendQueued();
}

void MqttSession::networkLoop() {
    pthread_setname_np(pthread_self(), "mqtt-network");
    reconnecting_ = true;
    while (!stopping_) {
        serve();
        if (stopping_ || !reconnect()) break;
    }
    farewell();
}

// Keeps the connection until it is lost or the session stops.
void MqttSession::serve() {
    while (!stopping_ && connected_) {
        sendQueued();
        if (Err err = flush()) return connectionLost(err.text());
        const auto now = clock_.now();
        switch (keepAlive_.due(now)) {
            case KeepAlive::Due::PingTimedOut:
                return connectionLost("no PINGRESP within " + secondsText(opts_.pingTimeout) + " s");
            case KeepAlive::Due::Ping:
                queue(mqtt::encodePingreq());
                keepAlive_.pingSent(now);
                continue;
            case KeepAlive::Due::Nothing:
                break;
        }
        const short ev = waitIo(keepAlive_.next(), pendingOut() < kMaxPendingOut, pendingOut() > 0);
        if (ev & POLLOUT) {
            if (Err err = flush()) return connectionLost(err.text());
        }
        if (ev & (POLLIN | POLLHUP | POLLERR)) {
            if (Err err = readSlices()) return connectionLost(err.text());
        }
    }
}

// Pauses and reconnects until it succeeds (true) or the session stops.
bool MqttSession::reconnect() {
    auto pause = backoff_.connectionLost(connectedAt_, clock_.now());
    for (;;) {
        if (!pauseFor(pause)) return false;
        log::debug("<MqttAd> Reconnecting to MQTT broker ");
        Err err = connectOnce();
        if (err.ok()) {
            onConnected();
            return true;
        }
        if (stopping_) return false;
        log::debug("<MqttAd> Reconnection failed : " + err.text());
        pause = backoff_.attemptFailed();
    }
}

// Waits `d` on the clock; false as soon as the session stops. Wake-ups for
// other work (a publication queued meanwhile) only make it look again.
bool MqttSession::pauseFor(std::chrono::milliseconds d) {
    const auto until = clock_.now() + d;
    log::debug("<MqttAd> Next connection attempt in " + secondsText(d) + " s");
    while (!stopping_ && clock_.now() < until) waitIo(until, false, false);
    return !stopping_;
}

// Stopping: say goodbye to the broker if connected, for at most stopQuiesce.
void MqttSession::farewell() {
    if (connected_ && socket_.open()) {
        queue(mqtt::encodeDisconnect());
        const auto until = clock_.now() + opts_.stopQuiesce;
        while (pendingOut() > 0 && clock_.now() < until) {
            if (flush()) break;
            if (pendingOut() > 0) waitIo(until, false, true);
        }
    }
    connected_ = false;
    closeConnection();
}

void MqttSession::connectionLost(const std::string& why) {
    const bool wasConnected = connected_.exchange(false);
    closeConnection();  // at once: nothing of the lost connection stays open through the pause
    // Requests and publications of the lost connection go back to waiting.
    subs_.connectionLost();
    outbox_.connectionLost();
    if (wasConnected) log::error("<MqttAd> Connection lost with MQTT broker . Error : " + why);
}

// The deadline is poll()'s time-out, as the clock gives it: a wait costs no
// other thread a wake-up, and a clock moved by hand signals the wake-up
// event instead.
short MqttSession::waitIo(Clock::time_point deadline, bool wantRead, bool wantWrite) {
    if (clock_.now() >= deadline) return 0;
    pollfd fds[2] = {{wakeEvent_->fd, POLLIN, 0}, {socket_.fd(), 0, 0}};
    if (wantRead) fds[1].events |= POLLIN;
    if (wantWrite) fds[1].events |= POLLOUT;
    const nfds_t n = socket_.open() ? 2 : 1;
    clock_.beginPoll(*wakeEvent_);
    const int ready = ::poll(fds, n, clock_.pollTimeout(deadline));
    clock_.endPoll(*wakeEvent_);
    if (ready > 0 && (fds[0].revents & POLLIN)) wakeEvent_->drain();
    return ready > 0 && n == 2 ? fds[1].revents : 0;
}

void MqttSession::queue(const std::string& bytes) { out_.append(bytes); }

Err MqttSession::flush() {
    while (pendingOut() > 0 && socket_.open()) {
        const auto io = socket_.write(out_.data() + outPos_, pendingOut());
        if (io.err) return io.err;
        if (io.wouldBlock) break;
        outPos_ += io.bytes;
        if (io.bytes > 0) keepAlive_.sent(clock_.now());
    }
    if (outPos_ == out_.size()) {
        out_.clear();
        outPos_ = 0;
        if (out_.capacity() > 64 * 1024) out_.shrink_to_fit();
    }
    return {};
}

// Reads at most slicesPerTurn slices and handles the packets they complete.
Err MqttSession::readSlices() {
    for (int i = 0; i < std::max(opts_.slicesPerTurn, 1) && socket_.open(); ++i) {
        const auto io = socket_.read(readBuf_.data(), readBuf_.size());
        if (io.wouldBlock) return {};
        if (io.err) return io.err;
        if (io.closed) {
            const std::string where = decoder_.position();
            if (where.empty()) return error(kConnectionLostText);
            return error("the broker closed the connection " + where);
        }
        events_.clear();
        Err broken = decoder_.feed(std::string_view(readBuf_.data(), io.bytes), events_);
        // The packets before the fault still count.
        for (auto& event : events_)
            if (Err err = handle(event)) return err;
        events_.clear();
        if (broken) return error("protocol error: " + broken.text());
        if (io.bytes < readBuf_.size()) return {};
    }
    return {};
}

Err MqttSession::handle(mqtt::Event& event) {
    keepAlive_.received(clock_.now());
    if (auto* p = std::get_if<mqtt::Packet>(&event)) return handlePacket(*p);
    if (phase_ != Phase::Connected) return error("protocol error: PUBLISH before the CONNACK");
    if (auto* pub = std::get_if<mqtt::Publish>(&event)) {
        acknowledgeReceived(pub->head);
        deliver(pub->head, std::move(pub->payload));
    } else if (auto* skipped = std::get_if<mqtt::SkippedPublish>(&event)) {
        acknowledgeReceived(skipped->head);
        dropOversized(skipped->head);
    }
    return {};
}

// PUBACK for QoS 1, PUBREC for QoS 2; a QoS 2 message counts as received
// until its PUBREL, and a copy sent again meanwhile is not delivered twice.
void MqttSession::acknowledgeReceived(const mqtt::PublishHead& head) {
    if (head.qos == 1) queue(mqtt::encodePuback(head.packetId));
    if (head.qos == 2) queue(mqtt::encodePubrec(head.packetId));
}

void MqttSession::deliver(mqtt::PublishHead& head, std::string payload) {
    if (head.qos == 2 && !inboundQos2_.insert(head.packetId).second) return;  // a copy of one already delivered
    if (onReceive_) onReceive_(std::move(head.topic), std::move(payload));
}

void MqttSession::dropOversized(const mqtt::PublishHead& head) {
    if (head.qos == 2 && !inboundQos2_.insert(head.packetId).second) return;
    log::warn("<MqttAd> Message too large, dropped from TOPIC: " + printable(head.topic) + " (" +
              std::to_string(head.payloadBytes) + " bytes, the limit is " + std::to_string(opts_.receivePayloadLimit) +
              ")");
}

Err MqttSession::handlePacket(const mqtt::Packet& p) {
    using mqtt::PacketType;
    if (phase_ == Phase::Connecting) {
        if (p.type != PacketType::Connack)
            return error("protocol error: " + mqtt::packetName(static_cast<unsigned>(p.type)) + " before the CONNACK");
        auto ack = mqtt::decodeConnack(p.body);
        if (ack.err) return error("protocol error: " + ack.err.text());
        connack_ = ack.value.code;
        // Whatever the broker sends right after an accepting CONNACK belongs
        // to the connection.
        if (ack.value.code == 0) phase_ = Phase::Connected;
        return {};
    }
    switch (p.type) {
        case PacketType::Suback: {
            auto s = mqtt::decodeSuback(p.body);
            if (s.err) return error("protocol error: " + s.err.text());
            idsInUse_.erase(s.value.packetId);
            const auto answer =
                subs_.answered(s.value.packetId, std::vector<int>(s.value.codes.begin(), s.value.codes.end()));
            using Kind = SubscriptionSet::Answer::Kind;
            switch (answer.kind) {
                case Kind::Restore:
                    if (!answer.refused.empty() || !answer.refusedKept.empty())
                        log::error("Can't subscribe. Error :subscription refused by the broker");
                    break;
                case Kind::Late:
                    for (const auto& topic : answer.granted)
                        log::info("<MqttAd> Late subscription acknowledgement, topic kept:" + topic);
                    for (const auto& topic : answer.refused)
                        log::error("<MqttAd> Late subscription refused by the broker, topic removed:" + topic);
                    for (const auto& topic : answer.refusedKept)
                        log::error("<MqttAd> Late subscription refused by the broker, earlier subscription kept:" +
                                   topic);
                    break;
                case Kind::Unknown:
                    log::debug("<MqttAd> Acknowledgement of an unknown subscription request " +
                               std::to_string(s.value.packetId));
                    break;
                case Kind::Waited:
                    break;
            }
            return {};
        }
        case PacketType::Puback:     // QoS 1 publication done
        case PacketType::Pubcomp: {  // QoS 2 publication done
            auto id = p.type == PacketType::Puback ? mqtt::decodePuback(p.body) : mqtt::decodePubcomp(p.body);
            if (id.err) return error("protocol error: " + id.err.text());
            idsInUse_.erase(id.value);
            (void)outbox_.acknowledged(id.value);
            return {};
        }
        case PacketType::Pubrec: {
            auto id = mqtt::decodePubrec(p.body);
            if (id.err) return error("protocol error: " + id.err.text());
            queue(mqtt::encodePubrel(id.value));
            return {};
        }
        case PacketType::Pubrel: {
            auto id = mqtt::decodePubrel(p.body);
            if (id.err) return error("protocol error: " + id.err.text());
            inboundQos2_.erase(id.value);
            queue(mqtt::encodePubcomp(id.value));
            return {};
        }
        case PacketType::Pingresp:
            if (Err err = mqtt::decodePingresp(p.body)) return error("protocol error: " + err.text());
            keepAlive_.pingAnswered(clock_.now());
            return {};
        case PacketType::Unsuback:
            return {};  // no UNSUBSCRIBE is ever sent; nothing waits for it
        default:
            return error("protocol error: unexpected " + mqtt::packetName(static_cast<unsigned>(p.type)) +
                         " on an established connection");
    }
}

// Sends the queued subscription requests and the waiting publications,
// oldest first.
void MqttSession::sendQueued() {
    if (!connected_) return;
    for (const auto& q : subs_.takeQueued()) {
        const std::uint16_t id = takePacketId();
        queue(mqtt::encodeSubscribe(id, {{q.topic, q.qos}}));
        subs_.sent(q.id, id);
    }
    while (Outbox::Ref pub = outbox_.nextUnsent()) {
        const auto qos = static_cast<std::uint8_t>(pub->qos);
        const std::uint16_t id = qos > 0 ? takePacketId() : 0;
        queue(mqtt::encodePublish({pub->topic, pub->payload, qos, false, false, id}));
        if (qos > 0)
            outbox_.handedOver(pub->seq, id);
        else
            outbox_.remove(pub->seq);  // QoS 0: nothing will acknowledge it
    }
}

// A packet id no request or publication in flight uses.
std::uint16_t MqttSession::takePacketId() {
    for (;;) {
        lastId_ = static_cast<std::uint16_t>(lastId_ == 65535 ? 1 : lastId_ + 1);
        if (idsInUse_.insert(lastId_).second) return lastId_;
    }
}

}  // namespace mp::mqtt
