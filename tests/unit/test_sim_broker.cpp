// The simulated broker on the simulated network, driven by a client written
// here byte by byte: what a healthy broker answers, each fault of a
// connection's plan as the client sees it (and when), a restart, the
// keep-alive, and a client that breaks the protocol.
#include "sim/broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/descriptors.h"

namespace mp::sim {
namespace {

using namespace std::chrono_literals;

// ---- the client's packets, written out by hand -------------------------------------

std::string u16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
// Writes an MQTT string: the two-byte big-endian length from u16, then the bytes, so "MQTT"
// becomes 00 04 followed by the four letters; u16 keeps only the low 16 bits of the length.
std::string str(const std::string& s) { return u16(static_cast<unsigned>(s.size())) + s; }
// Builds one packet: type in the high nibble and flags in the low nibble of the first byte, then
// the body's length as MQTT's variable-length integer, then the body.
std::string pkt(unsigned type, unsigned flags, const std::string& body) {
    std::string out(1, static_cast<char>(type << 4 | flags));
    std::size_t len = body.size();
    // Seven bits a byte, least significant first, with the high bit set while more follow: a
    // 200-byte body gives 200 % 128 = 72 with 1 left over, so 0xC8 and then 0x01. The do-while
    // writes a single 0x00 for an empty body, as PINGREQ needs.
    do {
        auto digit = static_cast<char>(len % 128);
        len /= 128;
        if (len) digit = static_cast<char>(digit | 0x80);
        out += digit;
    } while (len);
    return out + body;
}
// Protocol name "MQTT", level 4, connect flags 0x02 (clean session, nothing else), the keep-alive
// in seconds, then the client id.
std::string connectPacket(unsigned keepAlive = 30) {
    return pkt(1, 0, str("MQTT") + '\x04' + '\x02' + u16(keepAlive) + str("zigbee"));
}
// SUBSCRIBE must carry flags 2; the test of protocol errors sends it with 0. The last byte asks
// for QoS 1.
std::string subscribePacket(unsigned id, const std::string& filter) {
    return pkt(8, 2, u16(id) + str(filter) + '\x01');
}
// Flags 2 is QoS 1 without retain or dup, so a packet id follows the topic and the payload takes
// the rest.
std::string publishPacket(unsigned id, const std::string& topic, const std::string& payload) {
    return pkt(3, 2, str(topic) + u16(id) + payload);
}
const std::string kPingreq = pkt(12, 0, "");
// Session-present 0 and return code 0, the answer to an accepted CONNECT.
const std::string kConnack = pkt(2, 0, std::string("\0\0", 2));
std::string connackOf(std::uint8_t code) { return pkt(2, 0, std::string(1, '\0') + static_cast<char>(code)); }
// One granted-QoS byte for the one filter that subscribePacket sends; 0x80 is the failure code.
std::string subackOf(unsigned id, std::uint8_t code) { return pkt(9, 0, u16(id) + static_cast<char>(code)); }
std::string pubackOf(unsigned id) { return pkt(4, 0, u16(id)); }
const std::string kPingresp = pkt(13, 0, "");

const std::string kTopic = "pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1";
// The filter the client subscribes to, and the topic that broker.publish sends commands on.
const std::string kCommands = "pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1";
// The timing checks allow two of these for a round trip (request in, answer out) and four where
// the broker's close also has to travel.
constexpr loop::Duration kMaxLatency = 2ms;  // of one direction of a simulated connection

// A world with the broker on 127.0.0.1:1883 and one client socket.
struct Net {
    // Members are built in declaration order (clock, world, sys, broker), which this list depends
    // on; the broker listens on loopback 1883 before any test connects.
    explicit Net(std::uint64_t seed = 1) : world(clock, seed), sys(world, ""), broker(world) {
        sys.listen(INADDR_LOOPBACK, 1883, broker);
    }
    loop::Duration elapsed() const { return clock.elapsed(); }

    // Connects; the errno of a refusal, or 0.
    int connect() {
        // Lets a test connect again on the same Net, as the restart test does; the old descriptor
        // is closed first.
        if (fd >= 0) sys.close(fd);
        // Non-blocking, so connect normally returns -1 with EINPROGRESS and the outcome comes from
        // SO_ERROR once the socket is writable.
        fd = sys.socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(1883);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (sys.connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return 0;
        EXPECT_EQ(errno, EINPROGRESS);
        pollfd p{fd, POLLOUT, 0};
        // The simulated poll takes an absolute deadline on the virtual clock, not a timeout, so
        // this allows one virtual second.
        EXPECT_EQ(sys.poll(&p, 1, clock.now() + 1s), 1);
        int e = -1;
        socklen_t len = sizeof e;
        // SO_ERROR holds 0 on success or the errno of the failure, for example ECONNREFUSED while
        // the broker is down; e starts at -1 so a getsockopt that fills nothing does not pass as
        // success.
        sys.getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len);
        return e;
    }
    void send(const std::string& bytes) {
        // ASSERT in a void helper only returns from the helper; the test goes on after a short
        // write.
        ASSERT_EQ(sys.write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // One read's bytes and their moment.
    struct Piece {
        // Virtual time since the world began at the moment of the read, not since the send.
        loop::Duration at;
        std::string bytes;
    };
    // What arrives within `bound`: pieces as read; an end or error stops it.
    std::vector<Piece> readFor(loop::Duration bound) {
        std::vector<Piece> out;
        const loop::TimePoint end = clock.now() + bound;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // poll returns 0 at the deadline, which ends a quiet wait without touching ended.
            if (sys.poll(&p, 1, end) <= 0) break;
            char buf[4096];
            const ssize_t n = sys.read(fd, buf, sizeof buf);
            if (n <= 0) {
                // A read of 0 is the peer's orderly close and is recorded as "end"; a failed read
                // records the errno's text, for example that of ECONNRESET.
                ended = n == 0 ? "end" : std::strerror(errno);
                break;
            }
            // One Piece a read, so a packet the broker splits shows up as several pieces with
            // their own times.
            out.push_back({elapsed(), std::string(buf, static_cast<std::size_t>(n))});
        }
        return out;
    }
    // Joins the pieces, dropping their times and boundaries, for tests that only compare bytes.
    std::string textFor(loop::Duration bound) {
        std::string all;
        for (const Piece& p : readFor(bound)) all += p.bytes;
        return all;
    }

    loop::VirtualClock clock;
    World world;
    SimDescriptors sys;
    Broker broker;
    int fd = -1;
    std::string ended;  // how the last read ended: "end", or the error
};

TEST(SimBroker, AnswersAHealthyClientAndRecordsWhatItGot) {
    Net net;
    ASSERT_EQ(net.connect(), 0);
    net.send(connectPacket());
    EXPECT_EQ(net.textFor(1s), kConnack);
    net.send(subscribePacket(1, kCommands));
    EXPECT_EQ(net.textFor(1s), subackOf(1, 1));
    net.send(publishPacket(2, kTopic, R"({"state":"STARTING"})"));
    EXPECT_EQ(net.textFor(1s), pubackOf(2));
    net.send(kPingreq);
    EXPECT_EQ(net.textFor(1s), kPingresp);
    // A command for the client, at QoS 1 as subscribed; then a retained one,
    // handed to the next subscriber as retained.
    net.broker.publish(kCommands, "cmd", 1);
    EXPECT_EQ(net.textFor(1s), pkt(3, 2, str(kCommands) + u16(1) + "cmd"));
    // Retained, so a later matching subscription gets it with flags 3 (QoS 1 and retain);
    // "pt:j1/+" matches "pt:j1/other" but not the multi-level command topic.
    net.broker.publish("pt:j1/other", "kept", 1, true);
    net.send(subscribePacket(3, "pt:j1/+"));
    EXPECT_EQ(net.textFor(1s), subackOf(3, 1) + pkt(3, 3, str("pt:j1/other") + u16(2) + "kept"));
    // Type 14 with an empty body is DISCONNECT; the broker answers nothing and closes.
    net.send(pkt(14, 0, ""));
    EXPECT_EQ(net.textFor(1s), "");
    EXPECT_EQ(net.ended, "end") << "DISCONNECT closes the connection";

    // Only what the client published is listed; the broker's own publish is left out.
    const auto got = net.broker.publications();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].topic, kTopic);
    EXPECT_EQ(got[0].payload, R"({"state":"STARTING"})");
    EXPECT_EQ(got[0].qos, 1);
    std::vector<std::string> kinds;
    for (const auto& r : net.broker.records()) kinds.push_back(r.what);
    // The answers (CONNACK, SUBACK, PUBACK, PINGRESP) are not recorded; the broker's deliveries
    // appear as "sent PUBLISH".
    EXPECT_EQ(kinds, (std::vector<std::string>{"connection", "CONNECT", "SUBSCRIBE", "PUBLISH", "PINGREQ",
                                               "sent PUBLISH", "SUBSCRIBE", "sent PUBLISH", "DISCONNECT"}));
}

// Each fault of a connection's plan, as the client sees it.
TEST(SimBroker, ConnectionPlansShowTheirFaults) {
    struct Case {
        const char* name;
        SessionPlan plan;
        std::function<void(Net&)> script;
    };
    // Each case starts from a default SessionPlan and changes only what its name says.
    auto plan = [](auto change) {
        SessionPlan p;
        change(p);
        return p;
    };
    const std::vector<Case> cases = {
        {"refused in the CONNACK", plan([](SessionPlan& p) { p.connackCode = 5; }),
         [](Net& n) {
             n.send(connectPacket());
             EXPECT_EQ(n.textFor(1s), connackOf(5));
             EXPECT_EQ(n.ended, "end") << "closed behind the refusal";
         }},
        {"CONNECT never answered", plan([](SessionPlan& p) { p.connackCode.reset(); }),
         [](Net& n) {
             n.send(connectPacket());
             EXPECT_EQ(n.textFor(20s), "");
             EXPECT_EQ(n.ended, "");
         }},
        {"late CONNACK", plan([](SessionPlan& p) { p.connackDelay = 2s; }),
         [](Net& n) {
             const loop::Duration sent = n.elapsed();
             n.send(connectPacket());
             const auto got = n.readFor(5s);
             ASSERT_EQ(got.size(), 1u);
             EXPECT_EQ(got[0].bytes, kConnack);
             // The CONNACK may come no sooner than the delay and no later than the delay plus one
             // latency each way.
             EXPECT_GE(got[0].at - sent, 2s);
             EXPECT_LE(got[0].at - sent, 2s + 2 * kMaxLatency);
         }},
        {"late SUBACK, and what follows it waits behind it", plan([](SessionPlan& p) { p.subackDelay = 3s; }),
         [](Net& n) {
             n.send(connectPacket());
             EXPECT_EQ(n.textFor(1s), kConnack);
             const loop::Duration sent = n.elapsed();
             // The PINGREQ goes in the same write right behind the SUBSCRIBE, so its PINGRESP has
             // to wait for the late SUBACK and arrives after it.
             n.send(subscribePacket(1, kCommands) + kPingreq);
             const auto got = n.readFor(5s);
             std::string all;
             for (const auto& p : got) all += p.bytes;
             EXPECT_EQ(all, subackOf(1, 1) + kPingresp);
             EXPECT_GE(got.front().at - sent, 3s);
         }},
        {"subscriptions refused", plan([](SessionPlan& p) { p.refuseSubscriptions = true; }),
         [](Net& n) {
             n.send(connectPacket());
             // No wait for the CONNACK, so one read brings both answers.
             n.send(subscribePacket(4, kCommands));
             EXPECT_EQ(n.textFor(1s), kConnack + subackOf(4, 0x80));
         }},
        {"first PUBACK withheld", plan([](SessionPlan& p) { p.withheldPubacks = {0}; }),
         [](Net& n) {
             n.send(connectPacket());
             n.send(publishPacket(7, kTopic, "a") + publishPacket(8, kTopic, "b"));
             EXPECT_EQ(n.textFor(1s), kConnack + pubackOf(8));
         }},
        {"pings unanswered", plan([](SessionPlan& p) { p.answerPings = false; }),
         [](Net& n) {
             n.send(connectPacket());
             n.send(kPingreq);
             EXPECT_EQ(n.textFor(1s), kConnack);
         }},
        {"packets split, 10 ms between pieces", plan([](SessionPlan& p) {
             p.split = 1;
             p.splitGap = 10ms;
         }),
         [](Net& n) {
             n.send(connectPacket());
             const auto got = n.readFor(1s);
             std::string all;
             for (const auto& p : got) all += p.bytes;
             EXPECT_EQ(all, kConnack);
             // kConnack is four bytes, so one byte a piece gives four reads, and three 10 ms gaps
             // put 30 ms between the first and the last.
             ASSERT_EQ(got.size(), 4u) << "one piece a read";
             EXPECT_EQ(got[3].at - got[0].at, 30ms);
         }},
        {"dropped after a second", plan([](SessionPlan& p) { p.dropAfter = 1s; }),
         [](Net& n) {
             n.send(connectPacket());
             EXPECT_EQ(n.textFor(5s), kConnack);
             EXPECT_EQ(n.ended, "end");
             EXPECT_GE(n.elapsed(), 1s);
             // The drop is counted from the start of the connection, and the close may lag behind
             // it by a few one-way latencies.
             EXPECT_LE(n.elapsed(), 1s + 4 * kMaxLatency);
         }},
        {"reset after a second", plan([](SessionPlan& p) {
             p.dropAfter = 1s;
             p.reset = true;
         }),
         [](Net& n) {
             n.send(connectPacket());
             EXPECT_EQ(n.textFor(5s), kConnack);
             // A reset makes the read fail rather than return 0, so ended holds ECONNRESET's text
             // instead of "end".
             EXPECT_EQ(n.ended, std::strerror(ECONNRESET));
         }},
        {"stalled from the start: nothing answered, writes back up", plan([](SessionPlan& p) { p.stallAfter = 0s; }),
         [](Net& n) {
             n.send(connectPacket());
             EXPECT_EQ(n.textFor(10s), "");
             const std::string big(64 * 1024, 'x');
             std::size_t written = 0;
             for (int i = 0; i < 4; ++i) {
                 // The raw write, not send(), so short writes and -1 are allowed; only the total
                 // is checked.
                 const ssize_t w = n.sys.write(n.fd, big.data(), big.size());
                 if (w > 0) written += static_cast<std::size_t>(w);
             }
             // Nothing is read on the broker's side, so the buffers fill before 256 KiB goes in.
             EXPECT_LT(written, 4 * big.size());
             pollfd p{n.fd, POLLOUT, 0};
             EXPECT_EQ(n.sys.poll(&p, 1, n.clock.now() + 1s), 0) << "no room comes back";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Net net;
        // The lambda ignores its argument, so each connection made in the case gets the same plan.
        net.broker.setPlan([p = c.plan](unsigned) { return p; });
        // A fresh Net for each case, so no plan or clock time carries over from the one before.
        ASSERT_EQ(net.connect(), 0);
        c.script(net);
    }
}

// Down: connections end and new ones are refused; up again after the pause.
TEST(SimBroker, RestartRefusesConnectionsWhileDown) {
    Net net;
    ASSERT_EQ(net.connect(), 0);
    net.send(connectPacket());
    EXPECT_EQ(net.textFor(1s), kConnack);
    // Ends the open connection at once; the broker stays down for 5 s of virtual time.
    net.broker.restart(5s);
    EXPECT_EQ(net.textFor(1s), "");
    EXPECT_EQ(net.ended, "end");
    EXPECT_EQ(net.connect(), ECONNREFUSED);
    // A poll with no descriptors only lets the 5 s pass on the virtual clock.
    net.sys.poll(nullptr, 0, net.clock.now() + 5s);
    ASSERT_EQ(net.connect(), 0);
    net.send(connectPacket());
    EXPECT_EQ(net.textFor(1s), kConnack);
    // The refused attempt is not counted: two connections were accepted.
    EXPECT_EQ(net.broker.connections(), 2u);
}

// A client silent for one and a half keep-alive periods is disconnected;
// one that pings in time is not.
TEST(SimBroker, KeepAliveDisconnectsASilentClient) {
    for (bool pings : {false, true}) {
        SCOPED_TRACE(pings ? "pinging" : "silent");
        Net net;
        ASSERT_EQ(net.connect(), 0);
        // A keep-alive of 2 s, so the broker's limit of one and a half periods is 3 s of silence.
        net.send(connectPacket(2));
        EXPECT_EQ(net.textFor(100ms), kConnack);
        std::string got;
        // Up to five 2 s rounds, stopping as soon as the connection has ended.
        for (int i = 0; i < 5 && net.ended.empty(); ++i) {
            // A PINGREQ every 2 s stays inside the 3 s limit, so all five are answered.
            if (pings) net.send(kPingreq);
            got += net.textFor(2s);
        }
        if (pings) {
            EXPECT_EQ(net.ended, "");
            EXPECT_EQ(got, kPingresp + kPingresp + kPingresp + kPingresp + kPingresp);
        } else {
            EXPECT_EQ(net.ended, "end");
            EXPECT_GE(net.elapsed(), 3s);
            // The 100 ms allows for the wait for the CONNACK; the rest is latency on the close.
            EXPECT_LE(net.elapsed(), 3s + 100ms + 4 * kMaxLatency);
            EXPECT_EQ(net.broker.records().back().what, "keep-alive expired");
        }
    }
}

// A client that breaks the protocol is disconnected, and the broker says why.
TEST(SimBroker, ProtocolErrorsEndTheConnection) {
    struct Case {
        const char* name;
        std::string bytes;  // after a CONNECT, unless it is one
        // False when the bytes are the first thing sent, as for a PUBLISH or a CONNECT that breaks
        // a rule.
        bool afterConnect;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"PUBLISH before CONNECT", publishPacket(1, kTopic, "x"), false, "PUBLISH before CONNECT"},
        {"reserved CONNECT flag", pkt(1, 0, str("MQTT") + '\x04' + '\x03' + u16(30) + str("zigbee")), false,
         "CONNECT with the reserved flag set"},
        {"a second CONNECT", connectPacket(), true, "a second CONNECT"},
        {"SUBSCRIBE without its flags", pkt(8, 0, u16(1) + str(kCommands) + '\x01'), true, "SUBSCRIBE with flags 0"},
        {"QoS 1 without a packet id", pkt(3, 2, str(kTopic) + u16(0) + "x"), true, "without a packet id"},
        {"wildcard in a topic name", publishPacket(1, "pt:j1/+", "x"), true, "without a valid topic name"},
        {"a broker's packet", kConnack, true, "a client does not send CONNACK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Net net;
        ASSERT_EQ(net.connect(), 0);
        if (c.afterConnect) {
            net.send(connectPacket());
            EXPECT_EQ(net.textFor(100ms), kConnack);
        }
        net.send(c.bytes);
        // Only drains the connection until the broker closes it; what it sends before closing is
        // not checked.
        net.textFor(1s);
        EXPECT_EQ(net.ended, "end");
        // The broker's last record must say it was a protocol error and give the case's reason.
        const std::string last = net.broker.records().back().what;
        EXPECT_NE(last.find("protocol error: "), std::string::npos) << last;
        EXPECT_NE(last.find(c.reason), std::string::npos) << last;
    }
}

// MQTT's topic matching, which decides who gets a command.
TEST(SimBroker, TopicFiltersMatchAsMqttSays) {
    struct Case {
        const char* filter;
        const char* topic;
        bool matches;
    };
    // MQTT's rules: "+" is exactly one level, "#" is any number of levels including its parent
    // ("a/#" matches "a"), and a filter starting with a wildcard does not match a topic starting
    // with "$".
    for (const Case& c : std::vector<Case>{
             {"a/b", "a/b", true},
             {"a/+", "a/b", true},
             {"a/+", "a/b/c", false},
             {"a/#", "a/b/c", true},
             {"a/#", "a", true},
             {"#", "a/b", true},
             {"+/+", "a/b", true},
             {"+", "a/b", false},
             {"a/b", "a/c", false},
             {"#", "$SYS/x", false},
             {"+/x", "$SYS/x", false},
             {"pt:j1/mt:cmd/+/rn:zigbee/#", "pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1", true},
         }) {
        EXPECT_EQ(topicMatches(c.filter, c.topic), c.matches) << c.filter << " " << c.topic;
    }
}

}  // namespace
}  // namespace mp::sim
