/*
 * Simulates an MQTT broker inside the World. Each accepted connection becomes a numbered Session
 * whose SessionPlan (from plan_ when set) shapes its behaviour: delays, split writes, withheld
 * acks, refusals, stalls and drops. Incoming bytes pass through onData and the packet reader to
 * onPacket, and replies go through send, which schedules them on the agenda in order. Every event
 * is journalled and kept as a Record. Scheduled callbacks capture alive_ and the session number
 * and look the session up again, so they do nothing once the broker or that session is gone.
 */
#include "sim/broker.h"

#include <algorithm>
#include <utility>

namespace mp::sim {

struct Broker::Session {
    unsigned number = 0;
    std::shared_ptr<TcpConnection> conn;
    SessionPlan plan;
    MqttPacketReader reader;
    bool gotConnect = false;
    // Set by the plan's stall timer: a stalled session ignores incoming bytes, sends nothing and
    // is never dropped by the keep-alive watch.
    bool stalled = false;
    std::uint16_t keepAlive = 0;
    // Moment of the last complete packet; the keep-alive watch measures from it.
    loop::TimePoint lastPacket{};
    std::size_t publications = 0;  // the client's QoS 1 publications so far
    std::map<std::string, std::uint8_t> subscriptions;
    // Id of the last QoS 1 or 2 message delivered; after 65535 it wraps to 1, skipping 0.
    std::uint16_t nextId = 0;
    loop::TimePoint outAt{};  // when its last piece goes out: what it sends stays in order
};

// alive_ is shared with every scheduled callback; the destructor clears it, so callbacks that
// outlive the broker return at once.
Broker::Broker(World& world) : world_(world), alive_(std::make_shared<bool>(true)) {}

Broker::~Broker() { *alive_ = false; }

void Broker::note(Session& s, std::string what, std::string topic, std::string payload, std::uint8_t qos, bool retain,
                  std::uint16_t id) {
    std::string line = "#" + std::to_string(s.number) + " " + what;
    if (!topic.empty()) line += " " + topic;
    // The journal line shows at most the first 120 payload characters; the Record keeps the whole
    // payload.
    if (!payload.empty()) line += " " + payload.substr(0, 120);
    world_.journal.note("broker", line);
    records_.push_back(
        Record{world_.now(), s.number, std::move(what), std::move(topic), std::move(payload), qos, retain, id});
}

// Keeps only what clients published; deliveries noted as "sent PUBLISH" are left out.
std::vector<Broker::Record> Broker::publications() const {
    std::vector<Record> out;
    std::copy_if(records_.begin(), records_.end(), std::back_inserter(out),
                 [](const Record& r) { return r.what == "PUBLISH"; });
    return out;
}

void Broker::accepted(std::shared_ptr<TcpConnection> connection) {
    auto session = std::make_unique<Session>();
    Session& s = *session;
    // Numbers start at 1 and only grow, so a callback holding an old number can never find a newer
    // session.
    s.number = ++connections_;
    s.conn = std::move(connection);
    s.plan = plan_ ? plan_(s.number) : SessionPlan{};
    s.lastPacket = world_.now();
    sessions_[s.number] = std::move(session);
    const unsigned n = s.number;
    // The handlers capture the number rather than the Session because forget may destroy the
    // session before they run.
    s.conn->onData([this, alive = alive_, n](const std::uint8_t* data, std::size_t len) {
        if (!*alive) return;
        auto it = sessions_.find(n);
        if (it != sessions_.end()) onData(*it->second, data, len);
    });
    s.conn->onClosed([this, alive = alive_, n] {
        if (!*alive) return;
        auto it = sessions_.find(n);
        if (it == sessions_.end()) return;
        note(*it->second, "closed by the client");
        forget(n);
    });
    note(s, "connection");
    if (s.plan.stallAfter) {
        world_.agenda.at(world_.now() + *s.plan.stallAfter, [this, alive = alive_, n] {
            if (!*alive) return;
            auto it = sessions_.find(n);
            if (it == sessions_.end()) return;
            it->second->stalled = true;
            it->second->conn->setReading(false);
            note(*it->second, "stalled");
        });
    }
}

void Broker::forget(unsigned connection) { sessions_.erase(connection); }

void Broker::drop(Session& s, bool reset, const std::string& why) {
    note(s, why);
    if (reset)
        s.conn->reset();
    else
        s.conn->close();
    forget(s.number);  // s is gone now
}

void Broker::send(Session& s, const std::string& bytes, loop::Duration delay) {
    if (s.stalled) return;
    // Never earlier than the last piece already scheduled, so output stays in order: a CONNACK due
    // at t+500ms followed by a PINGRESP with no delay sends both at t+500ms, in the order added.
    loop::TimePoint at = std::max(world_.now() + delay, s.outAt);
    // With split 0 the bytes go in one piece; otherwise 10 bytes with split 4 go as 4, 4 and 2
    // bytes at at, at+splitGap and at+2·splitGap.
    const std::size_t piece = s.plan.split == 0 ? bytes.size() : s.plan.split;
    for (std::size_t pos = 0; pos < bytes.size(); pos += piece) {
        if (pos > 0) at += s.plan.splitGap;
        world_.agenda.at(at, [conn = s.conn, part = bytes.substr(pos, piece)] { conn->send(part); });
    }
    s.outAt = at;
}

void Broker::onData(Session& s, const std::uint8_t* data, std::size_t len) {
    if (s.stalled) return;
    s.reader.append(data, len);
    // Kept apart because onPacket may destroy s; only the number is safe to check afterwards.
    const unsigned n = s.number;
    for (;;) {
        Result<std::optional<MqttPacket>> next = s.reader.next();
        if (next.err) {
            drop(s, false, "protocol error: " + next.err.text());
            return;
        }
        if (!next.value) return;
        s.lastPacket = world_.now();
        onPacket(s, *next.value);
        if (sessions_.find(n) == sessions_.end()) return;  // the packet ended the connection
    }
}

void Broker::onPacket(Session& s, const MqttPacket& p) {
    const auto type = static_cast<MqttType>(p.type);
    if (!s.gotConnect && type != MqttType::Connect) {
        drop(s, false, "protocol error: " + mqttTypeName(p.type) + " before CONNECT");
        return;
    }
    switch (type) {
        case MqttType::Connect: {
            if (s.gotConnect) {
                drop(s, false, "protocol error: a second CONNECT");
                return;
            }
            s.gotConnect = true;
            Result<MqttConnect> c = parseConnect(p.body);
            // Only a CONNECT whose protocol name could not even be read is dropped; any other
            // parse error becomes return code 1 below.
            if (c.err && c.value.protocol.empty()) {
                drop(s, false, "protocol error: " + c.err.text());
                return;
            }
            // Code 1 (a parse error or a level other than 4) is overridden by code 2 (empty client
            // id without a clean session). With no planned code, an acceptable CONNECT gets no
            // CONNACK.
            std::uint8_t code = s.plan.connackCode.value_or(0);
            if (c.err || c.value.level != 4) code = 1;  // unacceptable protocol version
            if (c.value.clientId.empty() && !c.value.cleanSession) code = 2;
            note(s, "CONNECT", c.value.clientId,
                 "keep-alive " + std::to_string(c.value.keepAlive) + (c.value.cleanSession ? " clean" : " persistent"));
            if (!s.plan.connackCode && code == 0) return;  // never answered
            send(s, encodeConnack(false, code), s.plan.connackDelay);
            if (code != 0) {
                // Closed right behind the refusal.
                world_.agenda.at(s.outAt, [conn = s.conn] { conn->close(); });
                // Forgotten at once, so further bytes from this client find no session and are
                // ignored.
                note(s, "refused", {}, "code " + std::to_string(code));
                forget(s.number);
                return;
            }
            s.keepAlive = c.value.keepAlive;
            // The keep-alive watch starts only once a CONNECT has been accepted.
            watchKeepAlive(s);
            // The drop is timed from when the CONNACK's last piece goes out; plan.reset chooses a
            // reset over a close.
            if (s.plan.dropAfter) {
                const unsigned n = s.number;
                world_.agenda.at(s.outAt + *s.plan.dropAfter, [this, alive = alive_, n] {
                    if (!*alive) return;
                    auto it = sessions_.find(n);
                    if (it != sessions_.end()) drop(*it->second, it->second->plan.reset, "dropped");
                });
            }
            return;
        }
        case MqttType::Publish: {
            Result<MqttPublish> m = parsePublish(p.flags, p.body);
            if (m.err) {
                drop(s, false, "protocol error: " + m.err.text());
                return;
            }
            note(s, "PUBLISH", m.value.topic, m.value.payload, m.value.qos, m.value.retain, m.value.id);
            if (m.value.qos == 1) {
                // The index counts this session's QoS 1 publications from 0, which is how
                // withheldPubacks names them: {1} withholds the ack of the second one.
                const std::size_t index = s.publications++;
                if (s.plan.withheldPubacks.count(index))
                    note(s, "PUBACK withheld", {}, {}, 0, false, m.value.id);
                else
                    send(s, encodeAck(MqttType::Puback, m.value.id), s.plan.pubackDelay);
            } else if (m.value.qos == 2) {
                // A QoS 2 publication gets PUBREC; the client's PUBREL is answered with PUBCOMP
                // further down.
                send(s, encodeAck(MqttType::Pubrec, m.value.id), s.plan.pubackDelay);
            }
            if (m.value.retain) {
                // A retained publication with an empty payload clears the topic's retained message
                // instead of storing it.
                if (m.value.payload.empty())
                    retained_.erase(m.value.topic);
                else
                    retained_[m.value.topic] = m.value;
            }
            // The forwarded copy has retain and dup cleared and goes to every subscribed session,
            // the sender included.
            MqttPublish message = m.value;
            message.retain = false;
            message.dup = false;
            // The numbers are taken first and each session is looked up again, so one removed
            // meanwhile is skipped.
            std::vector<unsigned> numbers;
            for (const auto& [number, session] : sessions_) numbers.push_back(number);
            for (unsigned number : numbers) {
                auto it = sessions_.find(number);
                if (it != sessions_.end()) deliver(*it->second, message);
            }
            return;
        }
        case MqttType::Puback:
        case MqttType::Pubrec:
        case MqttType::Pubrel:
        case MqttType::Pubcomp: {
            Result<std::uint16_t> id = parsePacketId(p.body);
            if (id.err) {
                drop(s, false, "protocol error: " + mqttTypeName(p.type) + ": " + id.err.text());
                return;
            }
            note(s, mqttTypeName(p.type), {}, {}, 0, false, id.value);
            // These answers carry no planned delay.
            if (type == MqttType::Pubrec) send(s, encodeAck(MqttType::Pubrel, id.value));
            if (type == MqttType::Pubrel) send(s, encodeAck(MqttType::Pubcomp, id.value));
            return;
        }
        case MqttType::Subscribe: {
            Result<MqttSubscribe> sub = parseSubscribe(p.body);
            if (sub.err) {
                drop(s, false, "protocol error: " + sub.err.text());
                return;
            }
            std::string all;
            std::vector<std::uint8_t> codes;
            for (const auto& [filter, qos] : sub.value.filters) {
                all += (all.empty() ? "" : " ") + filter;
                // A refusal answers 0x80 for every filter and stores none of them.
                codes.push_back(s.plan.refuseSubscriptions ? 0x80 : qos);
                if (!s.plan.refuseSubscriptions) s.subscriptions[filter] = qos;
            }
            note(s, "SUBSCRIBE", sub.value.filters.front().first, all, sub.value.filters.front().second, false,
                 sub.value.id);
            send(s, encodeSuback(sub.value.id, codes), s.plan.subackDelay);
            if (s.plan.refuseSubscriptions) return;
            // Each retained message whose topic matches any of the new filters is sent once, with
            // retain set; deliver picks the QoS from all of the session's subscriptions.
            for (const auto& [topic, message] : retained_) {
                for (const auto& [filter, qos] : sub.value.filters) {
                    if (!topicMatches(filter, topic)) continue;
                    MqttPublish copy = message;
                    copy.retain = true;
                    deliver(s, copy);
                    break;
                }
            }
            return;
        }
        case MqttType::Unsubscribe: {
            Result<MqttSubscribe> unsub = parseUnsubscribe(p.body);
            if (unsub.err) {
                drop(s, false, "protocol error: " + unsub.err.text());
                return;
            }
            // Filters the session never subscribed are ignored.
            for (const auto& [filter, qos] : unsub.value.filters) s.subscriptions.erase(filter);
            note(s, "UNSUBSCRIBE", unsub.value.filters.front().first, {}, 0, false, unsub.value.id);
            send(s, encodeAck(MqttType::Unsuback, unsub.value.id));
            return;
        }
        case MqttType::Pingreq:
            if (!p.body.empty()) {
                drop(s, false, "protocol error: PINGREQ with a body");
                return;
            }
            note(s, "PINGREQ");
            // With answerPings off the PINGREQ is journalled but not answered.
            if (s.plan.answerPings) send(s, encodePingresp());
            return;
        case MqttType::Disconnect:
            note(s, "DISCONNECT");
            // Closed rather than reset, and forgotten without a drop note.
            s.conn->close();
            forget(s.number);
            return;
        default:
            drop(s, false, "protocol error: " + mqttTypeName(p.type));
            return;
    }
}

void Broker::deliver(Session& s, const MqttPublish& message) {
    std::optional<std::uint8_t> granted;
    // The grant is the highest QoS among the matching filters, and the message goes out at the
    // lower of that and its own QoS: a QoS 2 message with filters granting 0 and 1 is sent at 1.
    for (const auto& [filter, qos] : s.subscriptions)
        if (topicMatches(filter, message.topic)) granted = std::max(granted.value_or(0), qos);
    if (!granted) return;
    MqttPublish out = message;
    out.qos = std::min(message.qos, *granted);
    if (out.qos > 0) {
        if (++s.nextId == 0) ++s.nextId;
        out.id = s.nextId;
    }
    note(s, "sent PUBLISH", out.topic, out.payload, out.qos, out.retain, out.id);
    send(s, encodePublish(out));
}

void Broker::publish(const std::string& topic, const std::string& payload, std::uint8_t qos, bool retain) {
    MqttPublish message{topic, payload, qos, false, false, 0};
    if (retain) {
        if (payload.empty())
            retained_.erase(topic);
        else
            retained_[topic] = message;
    }
    std::vector<unsigned> numbers;
    for (const auto& [number, session] : sessions_) numbers.push_back(number);
    for (unsigned number : numbers) {
        auto it = sessions_.find(number);
        if (it != sessions_.end()) deliver(*it->second, message);
    }
}

void Broker::watchKeepAlive(Session& s) {
    // A keep-alive of 0 turns the watch off.
    if (s.keepAlive == 0) return;
    // The grace is 1.5 times the keep-alive in seconds, e.g. 60 gives 90000 ms.
    const loop::Duration grace = std::chrono::milliseconds(s.keepAlive * 1500);
    const unsigned n = s.number;
    // When it fires, the session is dropped if no packet came within the grace; otherwise the
    // watch re-arms from the newer lastPacket.
    world_.agenda.at(s.lastPacket + grace, [this, alive = alive_, n, grace] {
        if (!*alive) return;
        auto it = sessions_.find(n);
        if (it == sessions_.end()) return;
        Session& session = *it->second;
        // A stalled session never expires, and its watch ends here.
        if (session.stalled) return;
        if (world_.now() - session.lastPacket >= grace)
            drop(session, false, "keep-alive expired");
        else
            watchKeepAlive(session);
    });
}

void Broker::goDown(bool reset) {
    world_.journal.note("broker", reset ? "down (connections reset)" : "down");
    up_ = false;
    std::vector<unsigned> numbers;
    // Numbers are copied first because drop erases each session from sessions_ while the loop
    // runs.
    for (const auto& [number, session] : sessions_) numbers.push_back(number);
    for (unsigned number : numbers) {
        auto it = sessions_.find(number);
        if (it != sessions_.end()) drop(*it->second, reset, "broker down");
    }
}

void Broker::comeUp() {
    world_.journal.note("broker", "up");
    up_ = true;
}

// The broker comes back up after `down`, unless it has been destroyed by then.
void Broker::restart(loop::Duration down, bool reset) {
    goDown(reset);
    world_.agenda.at(world_.now() + down, [this, alive = alive_] {
        if (*alive) comeUp();
    });
}

}  // namespace mp::sim
