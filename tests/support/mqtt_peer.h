// A second MQTT client for tests: publishes to and listens on a test broker
// (see broker.h). It speaks MQTT 3.1.1 with the agent's own codec
// (zavo/mqtt/) over a blocking socket; its own thread reads the broker's
// packets and answers them. It does not reconnect: after a lost connection,
// connect() again.
//
//   mp::test::MqttPeer peer;
//   peer.connect(broker.port());
//   peer.subscribe("pt:j1/mt:evt/#", 1);          // waits for the broker's answer
//   auto m = peer.waitMessage(5s);                 // topic, payload, qos, retain
//   peer.publish("pt:j1/mt:cmd/...", payload);     // QoS 1, waits for PUBACK
//
// Threads: the test's thread calls the operations; the reader thread
// records answers and messages; both under mutex_.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace mp::test {

class MqttPeer {
public:
    struct Received {
        std::string topic;
        std::string payload;
        int qos = 0;
        bool retain = false;
    };

    MqttPeer() = default;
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
    void loop();
    bool send(const std::string& bytes);
    std::uint16_t nextId();

    int fd_ = -1;
    std::thread thread_;
    std::mutex writeMutex_;  // one packet at a time on the socket
    std::mutex mutex_;
    std::condition_variable cv_;
    bool connected_ = false;         // guarded by mutex_
    bool closed_ = false;            // guarded by mutex_: the reader saw the end
    std::uint16_t lastId_ = 0;       // guarded by mutex_
    std::set<int> granted_;          // guarded by mutex_: answered subscriptions that were granted
    std::set<int> refused_;          // guarded by mutex_: answered subscriptions that were refused
    std::set<int> published_;        // guarded by mutex_: publications the broker completed
    std::deque<Received> messages_;  // guarded by mutex_
};

}  // namespace mp::test
