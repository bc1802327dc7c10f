// A scripted MQTT 3.1.1 server for what a real mosquitto cannot be made to
// do: refuse a connection or a subscription, hold its answers, drop the
// client at the first SUBSCRIBE or right after the CONNACK, never answer a
// PINGREQ, be down (refuse TCP connections) or unreachable, send the client
// messages (retained ones too) and raw bytes (malformed or cut-off packets),
// flood it. One client at a time; it answers CONNECT, SUBSCRIBE, PUBLISH
// (PUBACK for QoS 1, unless told not to), PUBREC (with PUBREL, unless told
// to hold it) and PINGREQ, and records what it was sent, each with the
// loop's time.
//
// It runs as tasks on a loop: the loop of the client under test, reached
// through a BrokerNet (broker_net.h), so that a test on a virtual clock
// checks exact times; or its own loop, listening on a TCP port (the
// mp-scripted-broker program of the end-to-end tests).
//
//   test::ScriptedBroker broker(loop, net);       // tcp://127.0.0.1:1883
//   broker.dropAtSubscribe = 1;                   // the first SUBSCRIBE ends the connection
//   ... the client connects, subscribes ...
//   driveUntil(loop, [&] { return broker.requests().size() >= 2; });
//
// The settings are plain fields (the test and the broker share the loop's
// thread); a change applies to the next packet.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "loop/loop.h"

namespace mp::test {

class BrokerNet;

class ScriptedBroker {
public:
    // In-process: 127.0.0.1:port of the net reaches it.
    ScriptedBroker(loop::Loop& loop, BrokerNet& net, int port = 1883);
    // Listening on 127.0.0.1 at the TCP port (0: a free one).
    ScriptedBroker(loop::Loop& loop, int tcpPort);
    ~ScriptedBroker();
    ScriptedBroker(const ScriptedBroker&) = delete;
    ScriptedBroker& operator=(const ScriptedBroker&) = delete;

    bool listening() const { return port_ > 0; }
    int port() const { return port_; }
    std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

    // The answers.
    bool accepting = true;     // false: TCP connections are refused, as by a broker that is down
    bool unreachable = false;  // (in-process) TCP connections never complete
    bool silent = false;       // connections are taken, nothing is ever answered
    int connackCode = 0;
    std::vector<std::uint8_t> connackBytes;  // sent instead of the CONNACK when not empty (a malformed one)
    bool closeAtConnect = false;             // a CONNECT closes the connection unanswered
    bool refuseTopicsWithB = false;          // SUBACK 0x80 for topics starting with "b"
    bool holdSubacks = false;                // keep SUBACKs until releaseSubacks()
    bool answerPings = true;                 // false: PINGREQ is never answered
    bool acknowledgePublications = true;
    int dropAtSubscribe = 0;        // the n-th SUBSCRIBE of the server's life (from 1) closes the connection unanswered
    bool dropAfterConnack = false;  // every connection is closed right after its CONNACK
    bool awayAfterDrop = false;     // a drop above also stops accepting: the broker is gone for good
    bool holdPubrel = false;        // answer no PUBREC; releasePubrel() sends it

    // Closes the client's connection now.
    void dropClient();
    // Sends a PUBLISH to the client (packet id `id` for QoS 1 and 2; `dup`
    // and `retain` set the flags).
    void publish(const std::string& topic, const std::string& payload, int qos, std::uint16_t id = 1, bool dup = false,
                 bool retain = false);
    // Sends bytes as they are; in order with publish, dropClient and releasePubrel.
    void sendRaw(std::vector<std::uint8_t> bytes);
    void releasePubrel(std::uint16_t id);
    // Sends the client `packets` oversized PUBLISH packets (topic "flood",
    // kFloodPayload bytes each) as fast as it reads them, or until
    // stopFlood() (which lets the packet in progress finish); serves the
    // client as usual meanwhile, its answers waiting for the end of the
    // flood packet. onFloodPacket is called as each packet begins (from 1).
    static constexpr std::size_t kFloodPayload = 1024 * 1024;
    void startFlood(std::size_t packets);
    void stopFlood();
    std::size_t floodBytes() const { return floodBytes_; }
    std::function<void(std::size_t packet)> onFloodPacket;
    // Sends the SUBACKs held so far.
    void releaseSubacks();

    // What the server was sent. Each SUBSCRIBE request as its topics, in order.
    const std::vector<std::vector<std::string>>& requests() const { return requests_; }
    // When each CONNECT and each PINGREQ arrived, and each connection closed.
    const std::vector<loop::TimePoint>& connects() const { return connects_; }
    const std::vector<loop::TimePoint>& pings() const { return pings_; }
    const std::vector<loop::TimePoint>& closes() const { return closes_; }
    // Topics of the PUBLISH packets received, in order, and how many flood
    // bytes had been written when each came.
    const std::vector<std::string>& publications() const { return publications_; }
    const std::vector<std::size_t>& floodBytesAtPublications() const { return floodAtPublications_; }
    // The client's answers to what publish() sent, in order: "PUBACK 5",
    // "PUBREC 7", "PUBCOMP 7".
    const std::vector<std::string>& answers() const { return answers_; }
    // Whether a client is connected now.
    bool clientConnected() const { return client_ >= 0; }

    // For the net: a client's end of a new connection (the previous one is closed).
    void accept(int fd);

private:
    loop::Task<void> serve(int fd);
    loop::Task<void> listen();
    void send(const std::vector<std::uint8_t>& bytes);
    void writeSome();
    void floodSome();
    void closeClient();
    void stopAccepting();
    void handlePackets();

    loop::Loop& loop_;
    BrokerNet* net_ = nullptr;
    int listen_ = -1;
    int port_ = 0;
    int client_ = -1;
    bool serving_ = false;           // the connection task is running its own code (not waiting)
    int subscribes_ = 0;             // SUBSCRIBE requests so far
    std::vector<std::uint8_t> in_;   // bytes from the client not yet handled
    std::vector<std::uint8_t> out_;  // bytes for the client not yet written
    std::vector<std::vector<std::uint8_t>> held_;
    bool flooding_ = false;
    std::size_t floodLeft_ = 0;  // bytes of the current flood packet still to write
    bool floodStopping_ = false;
    std::size_t floodPackets_ = 0;        // packets of the flood still to begin
    std::vector<std::uint8_t> deferred_;  // answers waiting for the flood packet's end
    std::size_t floodBytes_ = 0;

    std::vector<std::vector<std::string>> requests_;
    std::vector<loop::TimePoint> connects_, pings_, closes_;
    std::vector<std::size_t> floodAtPublications_;
    std::vector<std::string> publications_;
    std::vector<std::string> answers_;

    loop::WaitList work_;  // the connection task waits here for bytes to write
    loop::Spawned connection_;
    loop::Spawned acceptor_;
};

}  // namespace mp::test
