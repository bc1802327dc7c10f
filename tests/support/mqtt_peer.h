// A second MQTT client for tests: publishes to and listens on a test broker
// (see broker.h). Its own thread runs the client's loop; it does not
// reconnect: after a lost connection, connect() again.
//
//   mp::test::MqttPeer peer;
//   peer.connect(broker.port());
//   peer.subscribe("pt:j1/mt:evt/#", 1);          // waits for the broker's answer
//   auto m = peer.waitMessage(5s);                 // topic, payload, qos, retain
//   peer.publish("pt:j1/mt:cmd/...", payload);     // QoS 1, waits for PUBACK
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

struct mosquitto;
struct mosquitto_message;

namespace mp::test {

class MqttPeer {
public:
    struct Received {
        std::string topic;
        std::string payload;
        int qos = 0;
        bool retain = false;
    };

    MqttPeer();
    ~MqttPeer();
    MqttPeer(const MqttPeer&) = delete;
    MqttPeer& operator=(const MqttPeer&) = delete;

    // Connects to 127.0.0.1:port with a clean session; false if no CONNACK came.
    bool connect(int port, std::chrono::milliseconds bound = std::chrono::seconds(5));
    void disconnect();
    // False if the broker did not grant the subscription within the bound.
    bool subscribe(const std::string& filter, int qos, std::chrono::milliseconds bound = std::chrono::seconds(5));
    // QoS 0 returns once written; QoS 1 and 2 wait for the broker's acknowledgement.
    bool publish(const std::string& topic, const std::string& payload, int qos = 1, bool retain = false,
                 std::chrono::milliseconds bound = std::chrono::seconds(5));
    // The next received message, in arrival order.
    std::optional<Received> waitMessage(std::chrono::milliseconds bound);

private:
    static void onConnect(struct mosquitto*, void* self, int rc);
    static void onSubscribe(struct mosquitto*, void* self, int mid, int count, const int* granted);
    static void onPublish(struct mosquitto*, void* self, int mid);
    static void onMessage(struct mosquitto*, void* self, const struct mosquitto_message* m);

    void loop();

    struct mosquitto* client_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    bool stop_ = false;
    std::condition_variable cv_;
    bool connected_ = false;
    std::set<int> granted_;  // answered subscriptions that were granted
    std::set<int> refused_;  // answered subscriptions that were refused
    std::set<int> published_;
    std::deque<Received> messages_;
};

}  // namespace mp::test
