// A scripted MQTT 3.1.1 server for what a real mosquitto cannot be made to
// do: refuse a connection or a subscription, hold its answers, drop the
// client at the first SUBSCRIBE or right after the CONNACK, never answer a
// PINGREQ, go away and stay away, send the client messages and raw bytes
// (malformed or cut-off packets). One client at a time; it answers CONNECT,
// SUBSCRIBE, PUBLISH (PUBACK for QoS 1, unless told not to), PUBREC (with
// PUBREL, unless told to hold it) and PINGREQ, and records what it was sent.
//
//   mp::test::ScriptedBroker server;            // listening on a free port
//   server.dropAtSubscribe = 1;                 // the first SUBSCRIBE ends the connection
//   auto t = NewMqttTransport(server.uri(), ...);
//   server.waitRequests(2);                     // SUBSCRIBE requests seen so far
//
// The settings are atomics: a test may change them at any time; they apply
// to the next packet.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mp::test {

class ScriptedBroker {
public:
    using Clock = std::chrono::steady_clock;

    // Listens on 127.0.0.1 at the given port, or a free one for 0.
    explicit ScriptedBroker(int port = 0);
    ~ScriptedBroker();
    ScriptedBroker(const ScriptedBroker&) = delete;
    ScriptedBroker& operator=(const ScriptedBroker&) = delete;

    bool listening() const { return port_ > 0; }
    int port() const { return port_; }
    std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

    // The answers.
    std::atomic<int> connackCode{0};
    std::atomic<bool> refuseTopicsWithB{false};  // SUBACK 0x80 for topics starting with "b"
    std::atomic<bool> holdSubacks{false};        // keep SUBACKs until releaseSubacks()
    std::atomic<bool> answerPings{true};         // false: PINGREQ is never answered
    std::atomic<bool> acknowledgePublications{true};
    std::atomic<int> dropAtSubscribe{
        0};  // the n-th SUBSCRIBE of the server's life (from 1) closes the connection unanswered
    std::atomic<bool> dropAfterConnack{false};  // every connection is closed right after its CONNACK
    std::atomic<bool> awayAfterDrop{false};     // a drop above also stops listening: the broker is gone for good

    std::atomic<bool> holdPubrel{false};  // answer no PUBREC; releasePubrel() sends it

    // Closes the client's connection now.
    void dropClient();
    // Sends a PUBLISH to the client (packet id `id` for QoS 1 and 2; `dup` sets the flag).
    void publish(const std::string& topic, const std::string& payload, int qos, std::uint16_t id = 1, bool dup = false);
    // Sends bytes as they are; in order with publish, dropClient and releasePubrel.
    void sendRaw(std::vector<std::uint8_t> bytes);
    void releasePubrel(std::uint16_t id);
    // Sends the client one oversized PUBLISH after another (topic "flood",
    // kFloodPayload bytes each) as fast as it reads them, until stopFlood()
    // (which lets the packet in progress finish); serves the client as usual
    // meanwhile, its answers waiting for the end of the flood packet.
    static constexpr std::size_t kFloodPayload = 1024 * 1024;
    void startFlood();
    void stopFlood();
    std::size_t floodBytes() const { return floodBytes_; }
    // Sends the SUBACKs held so far.
    void releaseSubacks();

    // What the server was sent. Each SUBSCRIBE request as its topics, in order.
    bool waitRequests(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10));
    std::vector<std::vector<std::string>> requests() const;
    // When each CONNECT and each PINGREQ arrived, and each connection closed.
    bool waitConnects(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10));
    bool waitCloses(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10));
    std::vector<Clock::time_point> connects() const;
    std::vector<Clock::time_point> pings() const;
    std::vector<Clock::time_point> closes() const;
    // Topics of the PUBLISH packets received, in order.
    std::vector<std::string> publications() const;
    bool waitPublications(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10));
    bool waitPings(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10));
    // The client's answers to what publish() sent, in order: "PUBACK 5",
    // "PUBREC 7", "PUBCOMP 7".
    bool waitAnswers(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10));
    std::vector<std::string> answers() const;

private:
    void command(char c);
    void queueBytes(std::vector<std::uint8_t> bytes);
    void floodSome();
    void send(const std::vector<std::uint8_t>& bytes);
    void closeClient();
    void stopListening();
    void handlePackets();
    void loop();

    int listen_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    int client_ = -1;                              // server thread only
    int subscribes_ = 0;                           // server thread only: SUBSCRIBE requests so far
    std::vector<std::uint8_t> buf_;                // server thread only
    std::vector<std::vector<std::uint8_t>> held_;  // server thread only
    bool flooding_ = false;                        // server thread only
    std::size_t floodLeft_ = 0;                    // server thread only: bytes of the current flood packet
    bool floodStopping_ = false;                   // server thread only
    std::vector<std::uint8_t> deferred_;           // server thread only: answers waiting for the packet's end
    std::atomic<std::size_t> floodBytes_{0};
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::vector<std::string>> requests_;  // guarded by mutex_
    std::vector<Clock::time_point> connects_, pings_, closes_;
    std::vector<std::string> publications_;
    std::vector<std::string> answers_;
    std::vector<std::vector<std::uint8_t>> outgoing_;  // guarded by mutex_: for the server thread to send
};

}  // namespace mp::test
