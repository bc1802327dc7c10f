#include "zavo/mqtt_transport.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/log.h"
#include "zavo/topic_filter.h"

// How the client settings are carried out with libmosquitto:
// - the network loop is this transport's own thread running mosquitto_loop()
//   (libmosquitto's loop_start thread cannot be stopped reliably while it is
//   reconnecting: a disconnect that meets a reconnection attempt is lost and
//   the thread never ends). Reconnection is therefore done here too: pauses of
//   reconnectDelayMin doubling up to reconnectDelayMax (1 s .. 10 min), each
//   attempt bounded by connectTimeout for the broker's answer.
// - connect time-out: libmosquitto has none; Start and the reconnection bound
//   their wait for CONNACK themselves. The TCP connect itself is the system's
//   (immediate for the broker on the loopback interface).
// - ping time-out (10 s): not settable; libmosquitto drops the connection
//   when a ping is not answered within the keep-alive period (30 s).
// - write time-out: none is wanted; libmosquitto writes without blocking.
// - broker list: libmosquitto takes one host and port; the URI is parsed here.
// - ordered delivery and the client's message queue of depth 100: the
//   receive queue and the delivery thread of this transport.

namespace mp::zavo {
namespace {

bool parseBrokerUri(const std::string& uri, std::string& host, int& port) {
    std::string rest;
    for (const char* scheme : {"tcp://", "mqtt://"}) {
        const std::string s(scheme);
        if (uri.compare(0, s.size(), s) == 0) rest = uri.substr(s.size());
    }
    if (rest.empty()) return false;
    if (rest.back() == '/') rest.pop_back();  // an empty path is allowed
    std::string portText;
    if (rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) return false;
        host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            portText = after.substr(1);
            if (portText.empty()) return false;
        }
    } else {
        const auto colon = rest.rfind(':');
        host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            portText = rest.substr(colon + 1);
            if (portText.empty()) return false;
        }
        if (host.find_first_of(":/") != std::string::npos) return false;
    }
    if (host.empty()) return false;
    port = 1883;
    if (!portText.empty()) {
        if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), ::isdigit)) return false;
        port = std::stoi(portText);
        if (port < 1 || port > 65535) return false;
    }
    return true;
}

std::string mosqErrorText(int rc) {
    if (rc == MOSQ_ERR_ERRNO) return std::system_category().message(errno);
    return mosquitto_strerror(rc);
}

// Seconds in decimal: 10, or 0.25 for a shortened time-out.
std::string secondsText(std::chrono::milliseconds d) {
    const auto ms = d.count();
    std::string out = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        char frac[8];
        std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms % 1000));
        std::string f(frac);
        while (f.back() == '0') f.pop_back();
        out += f;
    }
    return out;
}

// Received text in a log line: control characters escaped so that a sender
// cannot forge log lines, and at most kLogTextLimit bytes of it.
constexpr std::size_t kLogTextLimit = 4096;

std::string printable(std::string_view text) {
    std::string out;
    for (unsigned char c : text.substr(0, kLogTextLimit)) {
        if (c < 0x20 || c == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > kLogTextLimit) out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

std::string describe(const std::exception_ptr& ep) {
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

void realSleep(std::chrono::seconds d) { std::this_thread::sleep_for(d); }

MessageCh NewMessageCh(std::size_t capacity) {
    return std::make_shared<BoundedQueue<std::shared_ptr<const Message>>>(capacity);
}

std::unique_ptr<MqttTransport> NewMqttTransport(const std::string& brokerUri, const std::string& clientId,
                                                const std::string& user, const std::string& password, bool cleanSession,
                                                std::uint8_t subQos, std::uint8_t pubQos,
                                                MqttTransportOptions options) {
    static std::once_flag libInit;
    std::call_once(libInit, [] { mosquitto_lib_init(); });
    return std::unique_ptr<MqttTransport>(
        new MqttTransport(brokerUri, clientId, user, password, cleanSession, subQos, pubQos, std::move(options)));
}

MqttTransport::MqttTransport(const std::string& brokerUri, const std::string& clientId, const std::string& user,
                             const std::string& password, bool cleanSession, std::uint8_t subQos, std::uint8_t pubQos,
                             MqttTransportOptions options)
    : subQos_(subQos), pubQos_(pubQos), opts_(std::move(options)), incoming_(opts_.receiveQueueDepth) {
    brokerOk_ = parseBrokerUri(brokerUri, host_, port_);
    client_ = mosquitto_new(clientId.empty() ? nullptr : clientId.c_str(), cleanSession, this);
    if (client_) {
        // Used from several threads without loop_start: libmosquitto must know.
        mosquitto_threaded_set(client_, true);
        mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        if (!user.empty()) mosquitto_username_pw_set(client_, user.c_str(), password.c_str());
        mosquitto_connect_callback_set(client_, &MqttTransport::onConnectCb);
        mosquitto_disconnect_callback_set(client_, &MqttTransport::onDisconnectCb);
        mosquitto_subscribe_callback_set(client_, &MqttTransport::onSubscribeCb);
        mosquitto_publish_callback_set(client_, &MqttTransport::onPublishCb);
        mosquitto_message_callback_set(client_, &MqttTransport::onMessageCb);
    }
    delivery_ = std::thread([this] { deliveryLoop(); });
}

MqttTransport::~MqttTransport() {
    Stop();
    if (delivery_.joinable()) {
        if (delivery_.get_id() == std::this_thread::get_id())
            delivery_.detach();  // destroyed from its own handler: nothing of ours runs after this
        else
            delivery_.join();
    }
    if (client_) mosquitto_destroy(client_);
}

// ---- owner's operations ----------------------------------------------------

Err MqttTransport::Start() {
    log::info("<MqttAd> Connecting to MQTT broker ");
    Err last = error("no connection attempt was made");
    for (int n = 1; n < opts_.startFailRetryCount; ++n) {
        last = connectOnce();
        if (last.ok()) {
            std::lock_guard lock(mutex_);
            // From here on the network thread keeps the connection and reconnects.
            if (!stopping_ && !network_.joinable()) network_ = std::thread([this] { networkLoop(); });
            return {};
        }
        log::info("<MqttAd> Connection failed , retrying after " + std::to_string(n * n) + " sec.... ");
        if (opts_.sleep) opts_.sleep(std::chrono::seconds(n * n));
    }
    return last;
}

// One attempt on the owner's thread: connect, then run the client's loop here
// until the broker answers or connectTimeout runs out.
Err MqttTransport::connectOnce() {
    if (!client_) return error("MQTT client could not be created");
    if (!brokerOk_) return error("no servers defined to connect to");
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return error("transport stopped");
        connackSeen_ = false;
        connackRc_ = 0;
    }
    const std::string where = host_ + ":" + std::to_string(port_);
    int rc = mosquitto_connect(client_, host_.c_str(), port_, static_cast<int>(opts_.keepAlive.count()));
    if (rc != MOSQ_ERR_SUCCESS) return error("network error: connect to " + where + ": " + mosqErrorText(rc));

    const auto deadline = std::chrono::steady_clock::now() + opts_.connectTimeout;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (connackSeen_) break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            mosquitto_disconnect(client_);
            return error("no answer from the MQTT broker at " + where + " within " + secondsText(opts_.connectTimeout) +
                         " s");
        }
        rc = mosquitto_loop(client_, static_cast<int>(std::min<long long>(left.count(), 100)), 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            const std::string text = mosqErrorText(rc);
            std::lock_guard lock(mutex_);
            if (connackSeen_) break;
            std::string message = "network error: ";
            message += where;
            message += ": ";
            message += text;
            return error(std::move(message));
        }
    }
    int refused;
    {
        std::lock_guard lock(mutex_);
        refused = connackRc_;
    }
    if (refused != 0) {
        mosquitto_disconnect(client_);
        return error(std::string("connection refused: ") + mosquitto_connack_string(refused));
    }
    return {};
}

void MqttTransport::SetMessageHandler(MessageHandler handler) {
    auto h = handler ? std::make_shared<const MessageHandler>(std::move(handler)) : nullptr;
    std::lock_guard lock(mutex_);
    msgHandler_ = std::move(h);
}

std::string MqttTransport::withPrefix(const std::string& topic) const {
    if (opts_.globalTopicPrefix.empty()) return topic;
    if (!topic.empty() && topic.front() == '/') return opts_.globalTopicPrefix + topic;
    return opts_.globalTopicPrefix + "/" + topic;
}

Err MqttTransport::Subscribe(std::string topic) {
    // An empty topic is no MQTT filter: refused before the client sees it,
    // with the same log line as any refusal.
    if (topic.empty()) {
        Err err = error("empty topic");
        log::error("<MqttAd> Can't subscribe. Error :" + err.text());
        return err;
    }
    topic = withPrefix(topic);
    log::debug("<MqttAd> Subscribing to topic:" + topic);

    auto fail = [](Err err) {
        log::error("<MqttAd> Can't subscribe. Error :" + err.text());
        return err;
    };
    if (!client_) return fail(error("MQTT client could not be created"));

    std::unique_lock lock(mutex_);
    if (stopping_) return fail(error(mosquitto_strerror(MOSQ_ERR_NO_CONN)));
    const auto lostBefore = lostCount_;
    lock.unlock();

    int mid = 0;
    int rc = mosquitto_subscribe(client_, &mid, topic.c_str(), subQos_);
    if (rc != MOSQ_ERR_SUCCESS) return fail(error(mosqErrorText(rc)));

    // The answer may come before this thread gets here; the callback keeps it
    // in subAcks_ until collected.
    lock.lock();
    const bool woken = cv_.wait_for(lock, opts_.subscribeTimeout,
                                    [&] { return subAcks_.count(mid) != 0 || lostCount_ != lostBefore || stopping_; });
    auto it = subAcks_.find(mid);
    if (it == subAcks_.end()) {
        const bool lost = lostCount_ != lostBefore;
        // A late answer on the same connection is dropped by the callback;
        // after a loss no answer can come any more.
        if (!lost && !stopping_) abandonedSubs_.insert(mid);
        lock.unlock();
        if (lost) return fail(error("connection lost before the subscription was acknowledged"));
        if (woken) return fail(error(mosquitto_strerror(MOSQ_ERR_NO_CONN)));  // stopped meanwhile
        return fail(error("no subscription acknowledgement within " + secondsText(opts_.subscribeTimeout) + " s"));
    }
    Err result = it->second;
    subAcks_.erase(it);
    if (result.ok()) subs_[topic] = subQos_;  // a repeated topic replaces its entry
    lock.unlock();
    if (result) return fail(result);
    return {};
}

Err MqttTransport::Publish(Address& addr, const ZavoMessage& msg) {
    auto text = Marshal(msg);
    const std::string topic = withPrefix(addr.Serialize());
    if (text.err) return text.err;
    // An address without a layout has no topic: nothing could be published.
    if (topic.empty()) return error("cannot publish: the address has no topic");
    log::debug("<MqttAd> Publishing msg to topic:" + topic);
    if (!client_) return error("MQTT client could not be created");

    int mid = 0;
    int rc = mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(text.value.size()), text.value.data(),
                               pubQos_, false);
    if (rc != MOSQ_ERR_SUCCESS) {
        // Delivery is not reported to the caller; the refusal is logged so
        // that it is not lost without trace.
        log::error("<MqttAd> Can't publish. Error :" + mosqErrorText(rc));
        return {};
    }
    std::lock_guard lock(mutex_);
    if (earlyPublished_.erase(mid) == 0) inflight_.insert(mid);
    return {};
}

void MqttTransport::Stop() {
    std::unique_lock lock(mutex_);
    if (stopping_) return;
    // Publications in flight get stopQuiesce to be acknowledged.
    cv_.wait_for(lock, opts_.stopQuiesce, [&] { return inflight_.empty(); });
    stopping_ = true;
    cv_.notify_all();  // a reconnection pause and waiting subscriptions end
    const bool wakeLoop = inLoop_;
    lock.unlock();

    // The network thread may sit in the client's select(): a disconnect
    // request wakes it. Otherwise it sees stopping_ by itself.
    if (client_ && wakeLoop) mosquitto_disconnect(client_);
    if (network_.joinable()) network_.join();
    incoming_.close();
    if (delivery_.joinable() && delivery_.get_id() != std::this_thread::get_id()) delivery_.join();
    std::lock_guard relock(mutex_);
    connected_ = false;
}

void MqttTransport::RegisterMessageCh(const std::string& name, MessageCh ch) {
    std::lock_guard lock(mutex_);
    subChannels_[name] = std::move(ch);
}
void MqttTransport::UnregisterMessageCh(const std::string& name) {
    std::lock_guard lock(mutex_);
    subChannels_.erase(name);
}
void MqttTransport::RegisterFilter(const std::string& name, ZavoFilter filter) {
    std::lock_guard lock(mutex_);
    subFilters_[name] = std::move(filter);
}
void MqttTransport::UnregisterFilter(const std::string& name) {
    std::lock_guard lock(mutex_);
    subFilters_.erase(name);
}
void MqttTransport::RegisterFilterFunc(const std::string& name, FilterFunc fn) {
    std::lock_guard lock(mutex_);
    subFilterFuncs_[name] = std::move(fn);
}
void MqttTransport::UnregisterFilterFunc(const std::string& name) {
    std::lock_guard lock(mutex_);
    subFilterFuncs_.erase(name);
}

bool MqttTransport::connected() const {
    std::lock_guard lock(mutex_);
    return connected_;
}

std::map<std::string, std::uint8_t> MqttTransport::subscriptions() const {
    std::lock_guard lock(mutex_);
    return subs_;
}

// ---- network thread ----------------------------------------------------------

std::chrono::seconds MqttTransport::reconnectDelay(int failures) const {
    auto d = opts_.reconnectDelayMin;
    for (int i = 0; i < failures && d < opts_.reconnectDelayMax; ++i) d *= 2;
    return std::min(d, opts_.reconnectDelayMax);
}

// Keeps the connection: reads, writes and pings through mosquitto_loop; after
// a loss, pauses (growing, at most reconnectDelayMax) and reconnects, each
// attempt bounded by connectTimeout for the broker's answer. onConnect
// restores the subscriptions.
void MqttTransport::networkLoop() {
    int failures = 0;             // attempts since the last good connection
    bool awaitingAnswer = false;  // a reconnection waits for CONNACK until answerDue
    std::chrono::steady_clock::time_point answerDue{};
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
            if (connected_) {
                failures = 0;
                awaitingAnswer = false;
            }
            inLoop_ = true;
        }
        int rc = mosquitto_loop(client_, 1000, 1);
        bool up;
        {
            std::lock_guard lock(mutex_);
            inLoop_ = false;
            if (stopping_) break;
            up = connected_;
        }
        if (rc == MOSQ_ERR_SUCCESS) {
            if (up || !awaitingAnswer || std::chrono::steady_clock::now() < answerDue) continue;
            mosquitto_disconnect(client_);  // the broker did not answer in time: try again
        }

        // The connection is gone (onConnectionLost has logged an established one).
        awaitingAnswer = false;
        {
            std::unique_lock lock(mutex_);
            if (cv_.wait_for(lock, reconnectDelay(failures), [&] { return stopping_; })) break;
        }
        ++failures;
        if (mosquitto_reconnect(client_) == MOSQ_ERR_SUCCESS) {
            awaitingAnswer = true;
            answerDue = std::chrono::steady_clock::now() + opts_.connectTimeout;
        }
    }

    // Stopping: say goodbye to the broker if still connected (also when a
    // reconnection raced with Stop), for at most stopQuiesce.
    mosquitto_disconnect(client_);
    const auto until = std::chrono::steady_clock::now() + opts_.stopQuiesce;
    while (mosquitto_socket(client_) >= 0 && std::chrono::steady_clock::now() < until)
        if (mosquitto_loop(client_, 50, 1) != MOSQ_ERR_SUCCESS) break;
}

// ---- delivery thread -------------------------------------------------------

void MqttTransport::deliveryLoop() {
    while (auto in = incoming_.pop()) onMessage(in->topic, in->payload);
}

void MqttTransport::onMessage(const std::string& topic, const std::string& payload) {
    log::debug("<MqttAd> New msg from TOPIC: " + printable(topic));
    const std::string working = opts_.globalTopicPrefix.empty() ? topic : DetachGlobalPrefixFromTopic(topic).second;

    auto addrRead = NewAddressFromString(working);
    if (addrRead.err) {
        log::error("<MqttAd> Error processing address :" + addrRead.err.text());
        return;
    }
    auto msgRead = NewMessageFromBytes(payload);
    const AddressRef addr = std::make_shared<const Address>(std::move(addrRead.value));
    const EnvelopeRef env = std::make_shared<const ZavoMessage>(std::move(msgRead.value));

    std::shared_ptr<const MessageHandler> handler;
    std::vector<std::pair<std::string, MessageCh>> channels;
    {
        std::lock_guard lock(mutex_);
        handler = msgHandler_;
        channels.assign(subChannels_.begin(), subChannels_.end());
    }

    if (handler) {
        if (msgRead.err) {
            log::debug(printable(payload));
            log::error("<MqttAd> Error processing payload :" + msgRead.err.text());
        } else {
            // A handler that throws must not end the delivery thread.
            try {
                (*handler)(working, addr, env, payload);
            } catch (...) {
                log::error("<MqttAd> Message handler CRASHED with error :" + describe(std::current_exception()));
            }
        }
    }

    // Routing runs also for an envelope that did not decode.
    for (const auto& [name, ch] : channels) {
        if (!ch || !isChannelInterested(name, working, *addr, *env)) continue;
        auto routed = std::make_shared<const Message>(Message{working, addr, env});
        if (!ch->pushFor(std::move(routed), opts_.receiveChTimeout))
            log::info("<MqttAd> Channel is not read for " + secondsText(opts_.receiveChTimeout));
    }
}

bool MqttTransport::isChannelInterested(const std::string& name, const std::string& topic, const Address& addr,
                                        const ZavoMessage& msg) {
    FilterFunc fn;
    std::optional<ZavoFilter> filter;
    {
        std::lock_guard lock(mutex_);
        if (auto it = subFilterFuncs_.find(name); it != subFilterFuncs_.end()) fn = it->second;
        if (auto it = subFilters_.find(name); it != subFilters_.end()) filter = it->second;
    }
    if (fn) {
        try {
            return fn(topic, addr, msg);
        } catch (...) {
            log::error("<MqttAd> Filter CRASHED with error :" + describe(std::current_exception()));
            return false;
        }
    }
    if (filter) {
        return RouteIncludesTopic(filter->Topic, topic) && (msg.Service == filter->Service || filter->Service == "*") &&
               (msg.Type == filter->Interface || filter->Interface == "*");
    }
    return true;
}

// ---- libmosquitto callbacks --------------------------------------------------

void MqttTransport::onConnectCb(struct mosquitto*, void* self, int rc) {
    static_cast<MqttTransport*>(self)->onConnect(rc);
}

void MqttTransport::onDisconnectCb(struct mosquitto*, void* self, int rc) {
    static_cast<MqttTransport*>(self)->onConnectionLost(rc);
}

void MqttTransport::onConnect(int rc) {
    std::map<std::string, std::uint8_t> subs;
    bool reconnecting;
    {
        std::lock_guard lock(mutex_);
        connackSeen_ = true;
        connackRc_ = rc;
        connected_ = rc == 0;
        reconnecting = network_.joinable();
        if (rc == 0) subs = subs_;
        cv_.notify_all();
    }
    if (rc != 0) {
        // Start reports its own refusals; a refused reconnection is only seen here.
        if (reconnecting)
            log::error(std::string("<MqttAd> Connection refused by MQTT broker . Error : ") +
                       mosquitto_connack_string(rc));
        return;
    }
    log::info("<MqttAd> Connection established with MQTT broker .");
    if (subs.empty()) return;

    // All recorded topics in one request per QoS (one request in this system,
    // where every topic has subQos). This runs on the thread of the client's
    // loop, which also reads the answer: waiting here would never end. The
    // answer is checked in onSubscribeCb.
    std::map<std::uint8_t, std::vector<const char*>> byQos;
    for (const auto& [topic, qos] : subs) byQos[qos].push_back(topic.c_str());
    for (auto& [qos, topics] : byQos) {
        int mid = 0;
        int src = mosquitto_subscribe_multiple(client_, &mid, static_cast<int>(topics.size()),
                                               const_cast<char* const*>(topics.data()), qos, 0, nullptr);
        if (src != MOSQ_ERR_SUCCESS) {
            log::error("Can't subscribe. Error :" + mosqErrorText(src));
            continue;
        }
        std::lock_guard lock(mutex_);
        resubMids_.insert(mid);
    }
}

void MqttTransport::onConnectionLost(int rc) {
    bool wasConnected;
    {
        std::lock_guard lock(mutex_);
        wasConnected = connected_;
        connected_ = false;
        ++lostCount_;
        // Answers to requests of the lost connection will never come.
        abandonedSubs_.clear();
        resubMids_.clear();
        cv_.notify_all();
    }
    // rc 0 is our own disconnect; a connection that never came up is Start's to report.
    if (rc != 0 && wasConnected) log::error("<MqttAd> Connection lost with MQTT broker . Error : " + mosqErrorText(rc));
}

void MqttTransport::onSubscribeCb(struct mosquitto*, void* obj, int mid, int count, const int* granted) {
    auto* self = static_cast<MqttTransport*>(obj);
    bool refused = false;
    for (int i = 0; i < count; ++i)
        if (granted[i] >= 0x80) refused = true;
    Err result = refused ? error("subscription refused by the broker") : Err{};

    std::unique_lock lock(self->mutex_);
    if (self->resubMids_.erase(mid)) {
        lock.unlock();
        if (result) log::error("Can't subscribe. Error :" + result.text());
        return;
    }
    if (self->abandonedSubs_.erase(mid)) return;
    self->subAcks_[mid] = result;
    self->cv_.notify_all();
}

void MqttTransport::onPublishCb(struct mosquitto*, void* obj, int mid) {
    auto* self = static_cast<MqttTransport*>(obj);
    std::lock_guard lock(self->mutex_);
    if (self->inflight_.erase(mid) == 0) self->earlyPublished_.insert(mid);
    self->cv_.notify_all();
}

// Network thread: copy and queue, nothing more. When the delivery thread is
// behind by receiveQueueDepth messages, wait at most receiveQueueWait for
// room and then drop the message with an error line: the network thread must
// keep serving keep-alive and acknowledgements, and a bounded wait still
// absorbs short bursts without loss.
void MqttTransport::onMessageCb(struct mosquitto*, void* obj, const struct mosquitto_message* m) {
    auto* self = static_cast<MqttTransport*>(obj);
    {
        std::lock_guard lock(self->mutex_);
        if (self->stopping_) return;
    }
    Incoming in;
    in.topic = m->topic ? m->topic : "";
    if (m->payload && m->payloadlen > 0)
        in.payload.assign(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
    const std::string topic = in.topic;
    if (!self->incoming_.pushFor(std::move(in), self->opts_.receiveQueueWait)) {
        bool stopping;
        {
            std::lock_guard lock(self->mutex_);
            stopping = self->stopping_;
        }
        if (!stopping) log::error("<MqttAd> Receive queue full, message dropped from TOPIC: " + printable(topic));
    }
}

}  // namespace mp::zavo
