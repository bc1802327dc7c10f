#include "zavo/mqtt_session.h"

#include <mosquitto.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/log.h"
#include "common/printable.h"
#include "zavo/log_text.h"

// How the client settings are carried out with libmosquitto:
// - the network loop is our own poll() over the client's socket
//   (mosquitto_loop_read/_write/_misc): it sleeps until the socket or our
//   wake-up event has something or the keep-alive is due, and it is the only
//   thread that touches the client once start has connected, so no library
//   call ever races another.
// - reconnection is ours too: pauses of reconnectDelayMin doubling up to
//   reconnectDelayMax (1 s .. 10 min), each attempt waiting at most
//   connectTimeout for the CONNACK. The pauses start again from the
//   shortest only after a connection has held for stableAfter (a keep-alive
//   period); a connection lost sooner counts as a failed attempt. Every attempt starts from a reinitialised
//   client, which forgets whatever the last connection left in flight; the
//   outbox hands those publications over again in their order.
// - connect time-out: ours (the CONNACK wait). The TCP connect itself is
//   the system's, immediate for the broker on the loopback interface.
// - ping time-out (10 s): ours. libmosquitto only drops the connection when
//   a ping is not answered within the keep-alive period (30 s), and it tells
//   nobody when it sends a PINGREQ or gets the PINGRESP but its own debug
//   log: its log callback marks both (pingSent_), and the network loop gives
//   the connection up pingTimeout after an unanswered PINGREQ; the
//   reconnection follows as after any loss.
// - write time-out: none is wanted; the socket is written when poll() says
//   it can take more.
// - broker list: libmosquitto takes one host and port; the URI is parsed by
//   parseBrokerUri.
// - ordered delivery and the client's message queue: the dispatcher's
//   receive queue and delivery thread.
// - received messages larger than receivePayloadLimit: libmosquitto would
//   hold one twice over before handing it on, so right after the client
//   connects, InboundGuard takes its socket over and keeps such a payload
//   from ever reaching it (inbound_guard.h); onMessageCb drops the empty
//   message the client gets instead, with the warning naming topic and size.

namespace mp::zavo {
namespace {

const std::string& notConnectedText() {
    static const std::string text = mosquitto_strerror(MOSQ_ERR_NO_CONN);
    return text;
}

// Subscribe while the connection is down: the topic is recorded and the
// restore subscribes it.
const char* const kSubscribeOnReconnectionText = "not connected; the topic is subscribed after the reconnection";

// How long publish waits for the network thread to hand a publication to
// the connected client; it takes microseconds unless the connection breaks.
constexpr std::chrono::seconds kHandOverWait{1};

// MQTT's limits on a topic and a payload.
constexpr std::size_t kMaxTopic = 65535;
constexpr std::size_t kMaxPayload = 268435455;

Err checkTopic(const std::string& topic, bool filter) {
    const int rc = filter ? mosquitto_sub_topic_check2(topic.data(), topic.size())
                          : mosquitto_pub_topic_check2(topic.data(), topic.size());
    if (topic.size() > kMaxTopic || rc != MOSQ_ERR_SUCCESS) return error(mosquitto_strerror(MOSQ_ERR_INVAL));
    if (mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())) != MOSQ_ERR_SUCCESS)
        return error(mosquitto_strerror(MOSQ_ERR_MALFORMED_UTF8));
    return {};
}

}  // namespace

void realSleep(std::chrono::seconds d) { std::this_thread::sleep_for(d); }

MqttSession::MqttSession(SessionIdentity identity, SessionOptions options, ReceiveFunc onReceive)
    : identity_(std::move(identity)),
      broker_(parseBrokerUri(identity_.brokerUri)),
      opts_(std::move(options)),
      onReceive_(std::move(onReceive)),
      wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      outbox_(opts_.publishQueueDepth, opts_.publishQueueBytes),
      guard_(opts_.receivePayloadLimit) {
    static std::once_flag libInit;
    std::call_once(libInit, [] { mosquitto_lib_init(); });
    client_ =
        mosquitto_new(identity_.clientId.empty() ? nullptr : identity_.clientId.c_str(), identity_.cleanSession, this);
    configureClient();
}

MqttSession::~MqttSession() {
    stop();
    if (client_) mosquitto_destroy(client_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

// ---- caller's thread ----------------------------------------------------------

Err MqttSession::start() {
    if (network_.joinable()) return {};
    if (stopping_) return error(notConnectedText());
    log::info("<MqttAd> Connecting to MQTT broker ");
    Err last = error("no connection attempt was made");
    for (int n = 1; n < opts_.startFailRetryCount; ++n) {
        last = connectOnce();
        if (last.ok()) {
            started_ = true;
            onConnected();
            // From here on only the network thread touches the client.
            network_ = std::thread([this] { networkLoop(); });
            return {};
        }
        log::info("<MqttAd> Connection failed , retrying after " + std::to_string(n * n) + " sec.... ");
        if (opts_.sleep) opts_.sleep(std::chrono::seconds(n * n));
    }
    return last;
}

Err MqttSession::subscribe(const std::string& topic, std::uint8_t qos) {
    if (!started_ || stopping_) return error(notConnectedText());
    if (Err err = checkTopic(topic, true)) return err;
    const auto id = subs_.add(topic, qos);
    if (!id) return error(kSubscribeOnReconnectionText);
    wake();
    return subs_.wait(*id, opts_.subscribeTimeout);
}

Err MqttSession::publish(std::string topic, std::string payload, std::uint8_t qos) {
    if (stopping_) return error(notConnectedText());
    if (Err err = checkTopic(topic, false)) return err;
    if (payload.size() > kMaxPayload) return error(mosquitto_strerror(MOSQ_ERR_PAYLOAD_SIZE));
    if (qos > 2) return error(mosquitto_strerror(MOSQ_ERR_INVAL));
    auto queued = outbox_.push(std::move(topic), std::move(payload), qos);
    if (queued.err) return queued.err;
    wake();
    // Connected: return once the client has it, as a direct hand-over would
    // (the start-up ends the process right after its report).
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
    subs_.connectionLost();  // a Subscribe waiting on another thread returns
    for (const Outbox::Ref& pub : outbox_.clear())
        log::warn("<MqttAd> Stopped before the broker acknowledged, message dropped for TOPIC: " +
                  printable(pub->topic));
}

void MqttSession::wake() {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
}

// ---- client thread ------------------------------------------------------------

void MqttSession::configureClient() {
    if (!client_) return;
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (!identity_.user.empty()) mosquitto_username_pw_set(client_, identity_.user.c_str(), identity_.password.c_str());
    mosquitto_connect_callback_set(client_, &MqttSession::onConnectCb);
    mosquitto_disconnect_callback_set(client_, &MqttSession::onDisconnectCb);
    mosquitto_subscribe_callback_set(client_, &MqttSession::onSubscribeCb);
    mosquitto_publish_callback_set(client_, &MqttSession::onPublishCb);
    mosquitto_message_callback_set(client_, &MqttSession::onMessageCb);
    mosquitto_log_callback_set(client_, &MqttSession::onLogCb);
}

// Closes the socket and forgets everything of the last connection.
void MqttSession::resetClient() {
    pingSent_.reset();
    if (!client_) return;
    mosquitto_reinitialise(client_, identity_.clientId.empty() ? nullptr : identity_.clientId.c_str(),
                           identity_.cleanSession, this);
    configureClient();
    guard_.detach();
}

// One attempt: the TCP connection and CONNECT, then the wait for the CONNACK.
Err MqttSession::connectOnce() {
    if (!client_) return error("MQTT client could not be created");
    if (!broker_) return error("no servers defined to connect to");
    if (stopping_) return error(notConnectedText());
    resetClient();
    connack_.reset();
    const std::string where = broker_->text();
    errno = 0;
    const int rc =
        mosquitto_connect(client_, broker_->host.c_str(), broker_->port, static_cast<int>(opts_.keepAlive.count()));
    if (rc != MOSQ_ERR_SUCCESS) return error("network error: connect to " + where + ": " + clientErrorText(rc, errno));
    // Before the client reads a byte: what the broker sends goes through the
    // guard. Should it fail, the payload bound in onMessageCb still holds,
    // only later (after the client has read the message).
    if (Err err = guard_.attach(mosquitto_socket(client_)))
        log::debug("<MqttAd> Received messages are not guarded: " + err.text());

    lastRead_ = lastWrite_ = lastMisc_ = Clock::now();
    const auto deadline = Clock::now() + opts_.connectTimeout;
    while (!connack_) {
        Err failed;
        if (stopping_)
            failed = error(notConnectedText());
        else if (Clock::now() >= deadline)
            failed = error("no CONNACK within " + secondsText(opts_.connectTimeout) + " s");
        else if (IoResult io = pollOnce(deadline); !io.ok() && !connack_)
            failed = error("network error: " + where + ": " + clientErrorText(io.rc, io.savedErrno));
        if (failed) {
            resetClient();
            return failed;
        }
    }
    if (*connack_ != 0) {
        resetClient();
        return error(std::string("connection refused: ") + mosquitto_connack_string(*connack_));
    }
    return {};
}

// The connection is up: restore the subscription set in one request per
// QoS (one request in this system), then send what waits.
void MqttSession::onConnected() {
    connected_ = true;
    connectedAt_ = Clock::now();
    lastRead_ = lastWrite_ = lastMisc_ = Clock::now();
    std::map<std::uint8_t, std::vector<std::string>> byQos;
    for (const auto& [topic, qos] : subs_.restoring()) byQos[qos].push_back(topic);
    for (auto& [qos, topics] : byQos) {
        std::vector<const char*> names;
        for (const auto& t : topics) names.push_back(t.c_str());
        int mid = 0;
        errno = 0;
        const int rc = mosquitto_subscribe_multiple(client_, &mid, static_cast<int>(names.size()),
                                                    const_cast<char* const*>(names.data()), qos, 0, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            log::error("Can't subscribe. Error :" + clientErrorText(rc, errno));
            continue;
        }
        lastWrite_ = Clock::now();
        subs_.restoreSent(mid, std::move(topics));
    }
    sendQueued();
}

// Waits until `until` for the socket or the wake-up event, then writes and
// reads what is ready. Runs the client's callbacks.
MqttSession::IoResult MqttSession::pollOnce(Clock::time_point until) {
    const int fd = mosquitto_socket(client_);
    if (fd < 0) return {MOSQ_ERR_NO_CONN, 0};
    std::vector<pollfd> fds = {{wakeFd_, POLLIN, 0},
                               {fd, static_cast<short>(POLLIN | (mosquitto_want_write(client_) ? POLLOUT : 0)), 0}};
    guard_.watch(fds);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
    if (n < 0) return errno == EINTR ? IoResult{} : IoResult{MOSQ_ERR_ERRNO, errno};
    if (fds[0].revents & POLLIN) {
        std::uint64_t count = 0;
        (void)!::read(wakeFd_, &count, sizeof count);
    }
    guard_.pump();
    IoResult io;
    if (fds[1].revents & POLLOUT) {
        errno = 0;
        const int rc = mosquitto_loop_write(client_, 1);
        lastWrite_ = Clock::now();
        if (rc != MOSQ_ERR_SUCCESS) io = {rc, errno};
    }
    if (io.ok() && fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
        errno = 0;
        const int rc = mosquitto_loop_read(client_, 1);
        lastRead_ = Clock::now();
        if (rc != MOSQ_ERR_SUCCESS) io = {rc, errno};
    }
    guard_.pump();  // what the client wrote meanwhile (an acknowledgement) goes out now
    // The client saw the end of the guard's side: the broker's own error
    // says more than "connection lost".
    if (!io.ok() && guard_.brokerError() != 0) io = {MOSQ_ERR_ERRNO, guard_.brokerError()};
    return io;
}

// Sends the queued subscription requests and hands the waiting publications
// to the client, oldest first.
void MqttSession::sendQueued() {
    if (!connected_) return;
    for (const auto& q : subs_.takeQueued()) {
        int mid = 0;
        errno = 0;
        const int rc = mosquitto_subscribe(client_, &mid, q.topic.c_str(), q.qos);
        const int savedErrno = errno;
        if (rc == MOSQ_ERR_SUCCESS) {
            lastWrite_ = Clock::now();
            subs_.sent(q.id, mid);
        } else if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) {
            connectionLost(rc, savedErrno);
            return;
        } else if (Err err = error(clientErrorText(rc, savedErrno)); !subs_.refusedByClient(q.id, err)) {
            log::error("<MqttAd> Can't subscribe. Error :" + err.text());
        }
    }
    while (Outbox::Ref pub = outbox_.nextUnsent()) {
        int mid = 0;
        earlyAck_.reset();
        errno = 0;
        const int rc = mosquitto_publish(client_, &mid, pub->topic.c_str(), static_cast<int>(pub->payload.size()),
                                         pub->payload.data(), pub->qos, false);
        const int savedErrno = errno;
        if (rc == MOSQ_ERR_SUCCESS) {
            lastWrite_ = Clock::now();
            outbox_.handedOver(pub->seq, mid);
            if (earlyAck_ == mid) (void)outbox_.acknowledged(mid);
        } else if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) {
            connectionLost(rc, savedErrno);
            return;
        } else {
            outbox_.remove(pub->seq);
            log::error("<MqttAd> Can't publish. Error :" + clientErrorText(rc, savedErrno) +
                       ", message dropped for TOPIC: " + printable(pub->topic));
        }
    }
}

// When the client must look at the keep-alive: a keep-alive period after the
// older of the last read and the last write, and not again before a period
// has passed since the last look. An idle connection thus wakes twice per
// period: to send PINGREQ and to read PINGRESP.
MqttSession::Clock::time_point MqttSession::keepAliveDue() const {
    if (opts_.keepAlive.count() <= 0) return Clock::now() + std::chrono::hours(24);
    return std::max(std::min(lastRead_, lastWrite_), lastMisc_) + opts_.keepAlive;
}

void MqttSession::networkLoop() {
    pthread_setname_np(pthread_self(), "mqtt-network");
    reconnecting_ = true;
    while (!stopping_) {
        serve();
        if (stopping_) break;
        // Only a connection that held for a while starts the pauses again
        // from the shortest; one lost soon after its CONNACK (another
        // client taking over the identifier, a broker that rejects a
        // packet) counts as one more failure.
        if (Clock::now() - connectedAt_ >= opts_.stableAfter)
            backoff_ = 0;
        else
            backoff_ = std::min(backoff_ + 1, kMaxBackoffSteps);
        if (!reconnect()) break;
    }
    farewell();
}

// Keeps the connection until it is lost or the session stops.
void MqttSession::serve() {
    while (!stopping_ && connected_) {
        sendQueued();
        guard_.pump();  // what the client just wrote goes out
        if (!connected_) return;
        if (pingSent_ && Clock::now() >= *pingSent_ + opts_.pingTimeout) {
            // The broker stopped answering: give the connection up now
            // rather than a whole keep-alive period after the PINGREQ.
            connectionLost(MOSQ_ERR_KEEPALIVE, 0, "no PINGRESP within " + secondsText(opts_.pingTimeout) + " s");
            resetClient();  // closes the socket
            return;
        }
        auto due = keepAliveDue();
        if (pingSent_) due = std::min(due, *pingSent_ + opts_.pingTimeout);
        if (Clock::now() >= keepAliveDue()) {
            errno = 0;
            const int rc = mosquitto_loop_misc(client_);
            const int savedErrno = errno;
            lastMisc_ = Clock::now();
            guard_.pump();  // a PINGREQ goes out
            if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(client_) < 0)
                connectionLost(rc == MOSQ_ERR_SUCCESS ? MOSQ_ERR_KEEPALIVE : rc, savedErrno);
            continue;
        }
        if (IoResult io = pollOnce(due); !io.ok()) connectionLost(io.rc, io.savedErrno);
    }
}

std::chrono::milliseconds MqttSession::reconnectDelay(int failures) const {
    auto d = opts_.reconnectDelayMin;
    for (int i = 0; i < failures && d < opts_.reconnectDelayMax; ++i) d *= 2;
    return std::min(d, opts_.reconnectDelayMax);
}

// Pauses and reconnects until it succeeds (true) or the session stops. The
// pause doubles with every failure since the last connection that held.
bool MqttSession::reconnect() {
    for (;; backoff_ = std::min(backoff_ + 1, kMaxBackoffSteps)) {
        if (!waitWake(Clock::now() + reconnectDelay(backoff_))) return false;
        log::debug("<MqttAd> Reconnecting to MQTT broker ");
        Err err = connectOnce();
        if (err.ok()) {
            onConnected();
            return true;
        }
        if (stopping_) return false;
        log::debug("<MqttAd> Reconnection failed : " + err.text());
    }
}

// Waits until `until`; false as soon as the session stops. Wake-ups for
// other work (a publication queued meanwhile) only make it look again.
bool MqttSession::waitWake(Clock::time_point until) {
    for (;;) {
        if (stopping_) return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return true;
        pollfd fd{wakeFd_, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(std::min<long long>(left, INT_MAX))) > 0) {
            std::uint64_t count = 0;
            (void)!::read(wakeFd_, &count, sizeof count);
        }
    }
}

// Stopping: say goodbye to the broker if connected, for at most stopQuiesce.
void MqttSession::farewell() {
    if (connected_) {
        mosquitto_disconnect(client_);
        guard_.pump();
        const auto until = Clock::now() + opts_.stopQuiesce;
        while (mosquitto_socket(client_) >= 0 && (mosquitto_want_write(client_) || guard_.upPending()) &&
               Clock::now() < until)
            if (!pollOnce(until).ok()) break;
        guard_.pump();
    }
    connected_ = false;
    resetClient();
}

void MqttSession::connectionLost(int rc, int savedErrno, const std::string& why) {
    const bool wasConnected = connected_.exchange(false);
    // Requests and publications of the lost connection go back to waiting.
    subs_.connectionLost();
    outbox_.connectionLost();
    // rc 0 is our own disconnect; a connection that never came up is
    // reported by whoever tried it.
    if (wasConnected && rc != MOSQ_ERR_SUCCESS)
        log::error("<MqttAd> Connection lost with MQTT broker . Error : " +
                   (why.empty() ? clientErrorText(rc, savedErrno) : why));
}

std::string MqttSession::clientErrorText(int rc, int savedErrno) const {
    if (rc == MOSQ_ERR_ERRNO) return std::system_category().message(savedErrno);
    if (rc == MOSQ_ERR_KEEPALIVE) return "no PINGRESP within " + secondsText(opts_.keepAlive) + " s";
    std::string text = mosquitto_strerror(rc);
    if (text == "Unknown error.") return "MQTT client error " + std::to_string(rc);
    return text;
}

// ---- libmosquitto callbacks (client thread) ----------------------------------------

void MqttSession::onConnectCb(struct mosquitto*, void* obj, int rc) {
    auto* self = static_cast<MqttSession*>(obj);
    self->connack_ = rc;
    if (rc == 0) {
        log::info("<MqttAd> Connection established with MQTT broker .");
    } else if (self->reconnecting_) {
        // start reports its own refusals; a refused reconnection is only seen here.
        log::error(std::string("<MqttAd> Connection refused by MQTT broker . Error : ") + mosquitto_connack_string(rc));
    }
}

void MqttSession::onDisconnectCb(struct mosquitto*, void* obj, int rc) {
    static_cast<MqttSession*>(obj)->connectionLost(rc, errno);
}

void MqttSession::onSubscribeCb(struct mosquitto*, void* obj, int mid, int count, const int* granted) {
    auto* self = static_cast<MqttSession*>(obj);
    const auto answer = self->subs_.answered(mid, std::vector<int>(granted, granted + std::max(count, 0)));
    using Kind = SubscriptionSet::Answer::Kind;
    switch (answer.kind) {
        case Kind::Restore:
            if (!answer.refused.empty()) log::error("Can't subscribe. Error :subscription refused by the broker");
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
            log::debug("<MqttAd> Acknowledgement of an unknown subscription request " + std::to_string(mid));
            break;
        case Kind::Waited:
            break;
    }
}

void MqttSession::onPublishCb(struct mosquitto*, void* obj, int mid) {
    auto* self = static_cast<MqttSession*>(obj);
    if (!self->outbox_.acknowledged(mid)) self->earlyAck_ = mid;
}

// libmosquitto says in its debug log, and only there, when it sends a
// PINGREQ and when the PINGRESP arrives ("Client <id> sending PINGREQ",
// "Client <id> received PINGRESP"): the ping time-out counts from those.
void MqttSession::onLogCb(struct mosquitto*, void* obj, int level, const char* text) {
    if (level != MOSQ_LOG_DEBUG || !text) return;
    auto* self = static_cast<MqttSession*>(obj);
    const std::string_view t(text);
    if (t.ends_with(" sending PINGREQ"))
        self->pingSent_ = Clock::now();
    else if (t.ends_with(" received PINGRESP"))
        self->pingSent_.reset();
}

void MqttSession::onMessageCb(struct mosquitto*, void* obj, const struct mosquitto_message* m) {
    auto* self = static_cast<MqttSession*>(obj);
    // The client has just written its acknowledgement of a QoS 1 message by
    // itself: the keep-alive counts from that write, as the client's own
    // does. Without this the next look at the keep-alive would come too
    // early, do nothing, and put the ping off by a whole period.
    if (m->qos > 0) self->lastWrite_ = Clock::now();
    std::string topic = m->topic ? m->topic : "";
    const auto size = static_cast<std::size_t>(std::max(m->payloadlen, 0));
    // The guard gave the client this message without its payload.
    if (size == 0) {
        if (auto dropped = self->guard_.takeDropped(topic, m->mid)) {
            log::warn("<MqttAd> Message too large, dropped from TOPIC: " + printable(topic) + " (" +
                      std::to_string(dropped->payloadBytes) + " bytes, the limit is " +
                      std::to_string(self->opts_.receivePayloadLimit) + ")");
            return;
        }
    }
    if (size > self->opts_.receivePayloadLimit) {
        log::warn("<MqttAd> Message too large, dropped from TOPIC: " + printable(topic) + " (" + std::to_string(size) +
                  " bytes, the limit is " + std::to_string(self->opts_.receivePayloadLimit) + ")");
        return;
    }
    std::string payload;
    if (m->payload && m->payloadlen > 0)
        payload.assign(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
    if (self->onReceive_) self->onReceive_(std::move(topic), std::move(payload));
}

}  // namespace mp::zavo
