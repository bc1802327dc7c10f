// The simulated MQTT 3.1.1 broker of the hub, listening on the simulated
// network (tcp.h). It exists for fault combinations that a real mosquitto
// cannot be made to show on cue: each connection follows a plan that the
// scenario draws (a refused or late CONNACK, a connection dropped or reset,
// a stall, packets split into pieces, a withheld PUBACK or PINGRESP, a late
// or refused SUBACK), and the broker as a whole can go down and come back
// (connections refused meanwhile). The real-peer tests against mosquitto
// stay elsewhere.
//
// It does what a broker does otherwise: CONNACK, SUBACK with the granted
// QoS, PUBACK for QoS 1 (PUBREC/PUBCOMP for QoS 2), PINGRESP, retained
// messages, delivery of what the scenario publishes to the subscribers,
// and the keep-alive: a client silent for one and a half keep-alive
// periods is disconnected. A client that breaks the protocol is
// disconnected and the reason is kept.
//
// Everything it receives is recorded with its moment, so that a case can
// check what reached the bus (the STARTING state report, say).
//
// Threads: the world's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/mqtt_packets.h"
#include "sim/tcp.h"
#include "sim/world.h"

namespace mp::sim {

// How the broker treats one connection.
struct SessionPlan {
    // The CONNACK's return code (0 accepts); nothing: the CONNECT is never answered.
    std::optional<std::uint8_t> connackCode = 0;
    loop::Duration connackDelay{};
    // Closed (FIN, or a reset) this long after the CONNACK.
    std::optional<loop::Duration> dropAfter;
    bool reset = false;
    // From this long after the connection on, the broker reads and answers nothing.
    std::optional<loop::Duration> stallAfter;
    loop::Duration subackDelay{};
    bool refuseSubscriptions = false;  // every filter answered 0x80
    loop::Duration pubackDelay{};
    std::set<std::size_t> withheldPubacks;  // the client's QoS 1 publications of this connection, from 0
    bool answerPings = true;
    // Every packet the broker sends is written in pieces of at most this
    // many bytes (0: whole), `splitGap` apart.
    std::size_t split = 0;
    loop::Duration splitGap{};
};

class Broker final : public Listener {
public:
    // One thing the broker received or did, with its moment and connection.
    struct Record {
        loop::TimePoint at;
        unsigned connection = 0;  // from 1, in the order they were made
        std::string what;         // "CONNECT", "PUBLISH", "SUBSCRIBE", "PUBACK", ..., "closed", "protocol error"
        std::string topic;        // PUBLISH, SUBSCRIBE (its first filter); the client id for CONNECT
        std::string payload;      // PUBLISH; the reason of a protocol error
        std::uint8_t qos = 0;
        bool retain = false;
        std::uint16_t id = 0;
    };

    explicit Broker(World& world);
    ~Broker() override;
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // The plan of each new connection, by its number (from 1).
    void setPlan(std::function<SessionPlan(unsigned connection)> plan) { plan_ = std::move(plan); }

    // Down: every connection closed (with a FIN, or reset), new ones refused.
    void goDown(bool reset = false);
    void comeUp();
    // Down now, up again after `down`.
    void restart(loop::Duration down, bool reset = false);

    // Publishes to every connected subscriber whose filter matches (and
    // keeps the message when retained).
    void publish(const std::string& topic, const std::string& payload, std::uint8_t qos, bool retain = false);

    const std::vector<Record>& records() const { return records_; }
    // The client's publications that reached the broker, in order.
    std::vector<Record> publications() const;
    unsigned connections() const { return connections_; }
    // Connections open now (the CONNECT accepted or not).
    std::size_t open() const { return sessions_.size(); }

    // Listener.
    bool listening() const override { return up_; }
    void accepted(std::shared_ptr<TcpConnection> connection) override;

private:
    struct Session;

    void onData(Session& s, const std::uint8_t* data, std::size_t len);
    void onPacket(Session& s, const MqttPacket& p);
    void send(Session& s, const std::string& bytes, loop::Duration delay = {});
    void drop(Session& s, bool reset, const std::string& why);
    void forget(unsigned connection);
    void deliver(Session& s, const MqttPublish& message);
    void watchKeepAlive(Session& s);
    void note(Session& s, std::string what, std::string topic = {}, std::string payload = {}, std::uint8_t qos = 0,
              bool retain = false, std::uint16_t id = 0);

    World& world_;
    std::shared_ptr<bool> alive_;
    bool up_ = true;
    std::function<SessionPlan(unsigned)> plan_;
    unsigned connections_ = 0;
    std::map<unsigned, std::unique_ptr<Session>> sessions_;
    std::map<std::string, MqttPublish> retained_;
    std::vector<Record> records_;
};

}  // namespace mp::sim
