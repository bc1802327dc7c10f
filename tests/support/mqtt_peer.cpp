#include "support/mqtt_peer.h"

#include <mosquitto.h>

namespace mp::test {

MqttPeer::MqttPeer() {
    static const int init = mosquitto_lib_init();
    (void)init;
}

MqttPeer::~MqttPeer() { disconnect(); }

bool MqttPeer::connect(int port, std::chrono::milliseconds bound) {
    disconnect();
    client_ = mosquitto_new(nullptr, true, this);
    if (!client_) return false;
    mosquitto_threaded_set(client_, true);
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(client_, &MqttPeer::onConnect);
    mosquitto_subscribe_callback_set(client_, &MqttPeer::onSubscribe);
    mosquitto_publish_callback_set(client_, &MqttPeer::onPublish);
    mosquitto_message_callback_set(client_, &MqttPeer::onMessage);
    if (mosquitto_connect(client_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return false;
    {
        std::lock_guard lock(mutex_);
        stop_ = false;
    }
    thread_ = std::thread([this] { loop(); });
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return connected_; });
}

// Runs until disconnect() or until the connection is lost.
void MqttPeer::loop() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stop_) return;
        }
        if (mosquitto_loop(client_, 1000, 1) != MOSQ_ERR_SUCCESS) return;
    }
}

void MqttPeer::disconnect() {
    if (!client_) return;
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    mosquitto_disconnect(client_);  // also wakes the loop
    if (thread_.joinable()) thread_.join();
    mosquitto_destroy(client_);
    client_ = nullptr;
    std::lock_guard lock(mutex_);
    connected_ = false;
}

bool MqttPeer::subscribe(const std::string& filter, int qos, std::chrono::milliseconds bound) {
    if (!client_) return false;
    int mid = 0;
    std::unique_lock lock(mutex_);  // held: the answer cannot be recorded before we wait
    if (mosquitto_subscribe(client_, &mid, filter.c_str(), qos) != MOSQ_ERR_SUCCESS) return false;
    cv_.wait_for(lock, bound, [&] { return granted_.count(mid) || refused_.count(mid); });
    return granted_.erase(mid) == 1;
}

bool MqttPeer::publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                       std::chrono::milliseconds bound) {
    if (!client_) return false;
    int mid = 0;
    std::unique_lock lock(mutex_);
    if (mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                          retain) != MOSQ_ERR_SUCCESS)
        return false;
    const bool done = cv_.wait_for(lock, bound, [&] { return published_.count(mid) != 0; });
    published_.erase(mid);
    return done;
}

std::optional<MqttPeer::Received> MqttPeer::waitMessage(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, bound, [&] { return !messages_.empty(); })) return std::nullopt;
    Received r = std::move(messages_.front());
    messages_.pop_front();
    return r;
}

void MqttPeer::onConnect(struct mosquitto*, void* obj, int rc) {
    auto* self = static_cast<MqttPeer*>(obj);
    std::lock_guard lock(self->mutex_);
    self->connected_ = rc == 0;
    self->cv_.notify_all();
}

void MqttPeer::onSubscribe(struct mosquitto*, void* obj, int mid, int count, const int* granted) {
    auto* self = static_cast<MqttPeer*>(obj);
    bool ok = count > 0;
    for (int i = 0; i < count; ++i)
        if (granted[i] >= 0x80) ok = false;
    std::lock_guard lock(self->mutex_);
    (ok ? self->granted_ : self->refused_).insert(mid);
    self->cv_.notify_all();
}

void MqttPeer::onPublish(struct mosquitto*, void* obj, int mid) {
    auto* self = static_cast<MqttPeer*>(obj);
    std::lock_guard lock(self->mutex_);
    self->published_.insert(mid);
    self->cv_.notify_all();
}

void MqttPeer::onMessage(struct mosquitto*, void* obj, const struct mosquitto_message* m) {
    auto* self = static_cast<MqttPeer*>(obj);
    Received r;
    r.topic = m->topic ? m->topic : "";
    if (m->payload) r.payload.assign(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
    r.qos = m->qos;
    r.retain = m->retain;
    std::lock_guard lock(self->mutex_);
    self->messages_.push_back(std::move(r));
    self->cv_.notify_all();
}

}  // namespace mp::test
