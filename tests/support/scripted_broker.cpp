/*
 * A scripted MQTT server for one client at a time. Client bytes reach in_ through serve(), and
 * handlePackets() parses each complete packet and answers it according to the public settings.
 * Replies go through send() into out_: writeSome() writes what the socket takes now, and the
 * connection task waits on work_ for POLLOUT to write the rest. During a flood, replies made while
 * a flood packet is in progress wait in deferred_ until that packet ends. closeClient() clears all
 * per-connection state, and serving_ tells it whether it was called from inside the connection
 * task.
 */
#include "support/scripted_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "support/broker_net.h"

namespace mp::test {

// In-process mode has no socket; the net hands connection descriptors to accept().
ScriptedBroker::ScriptedBroker(loop::Loop& loop, BrokerNet& net, int port) : loop_(loop), net_(&net), port_(port) {
    net.attach(port, this);
}

// With tcpPort 0 the kernel picks the port, which getsockname reads back; if any step fails, port_
// stays 0 and no acceptor is spawned.
ScriptedBroker::ScriptedBroker(loop::Loop& loop, int tcpPort) : loop_(loop) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(tcpPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listen_, 4) == 0 &&
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port_ = ntohs(a.sin_port);
    if (port_ > 0) acceptor_ = loop_.spawn(listen());
}

// closeClient() skips cancelling while the task runs its own code, so the connection task is
// cancelled again after it.
ScriptedBroker::~ScriptedBroker() {
    if (net_) net_->attach(port_, nullptr);
    acceptor_.cancel();
    closeClient();
    connection_.cancel();
    if (listen_ >= 0) ::close(listen_);
}

loop::Task<void> ScriptedBroker::listen() {
    for (;;) {
        // A zero result carries no readiness, so the loop waits again.
        const short ready = co_await loop_.ready(listen_, POLLIN);
        if (!ready) continue;
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) continue;
        // While accepting is false, each connection is accepted and closed at once.
        if (!accepting) {
            ::close(fd);
            continue;
        }
        accept(fd);
    }
}

// A new connection replaces the old one: its buffers are cleared and its task is cancelled before
// the new descriptor is served.
void ScriptedBroker::accept(int fd) {
    closeClient();
    client_ = fd;
    connection_ = loop_.spawn(serve(fd));
}

loop::Task<void> ScriptedBroker::serve(int fd) {
    for (;;) {
        short events = POLLIN;
        // POLLOUT is asked for only when there is something to write or flood; otherwise a
        // writable socket would wake the task constantly.
        if (!out_.empty() || flooding_) events |= POLLOUT;
        const short revents = co_await loop_.ready(fd, events, work_);
        // While serving_ is set, a closeClient() from a handler leaves the task running; the task
        // ends itself at the check below.
        serving_ = true;
        if (revents & POLLOUT) writeSome();
        // The task reads only while its descriptor is still the client's; one read per wakeup, and
        // the rest comes at the next one.
        if (client_ == fd && (revents & (POLLIN | POLLHUP | POLLERR))) {
            std::uint8_t tmp[64 * 1024];
            const ssize_t n = ::read(fd, tmp, sizeof tmp);
            if (n > 0) {
                in_.insert(in_.end(), tmp, tmp + n);
                handlePackets();
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                closeClient();
            }
        }
        serving_ = false;
        if (client_ != fd) co_return;
    }
}

void ScriptedBroker::dropClient() { closeClient(); }

void ScriptedBroker::publish(const std::string& topic, const std::string& payload, int qos, std::uint16_t id, bool dup,
                             bool retain) {
    // Example: topic "a/b", payload "hi", QoS 1, id 5 gives a 9-byte body (2+3 topic, 2 id, 2
    // payload) and a first byte of 0x30|0x02 = 0x32.
    std::vector<std::uint8_t> body;
    body.push_back(static_cast<std::uint8_t>(topic.size() >> 8));
    body.push_back(static_cast<std::uint8_t>(topic.size() & 0xFF));
    body.insert(body.end(), topic.begin(), topic.end());
    if (qos > 0) {
        body.push_back(static_cast<std::uint8_t>(id >> 8));
        body.push_back(static_cast<std::uint8_t>(id & 0xFF));
    }
    body.insert(body.end(), payload.begin(), payload.end());
    std::vector<std::uint8_t> packet{
        static_cast<std::uint8_t>(0x30 | (dup ? 0x08 : 0) | (qos << 1) | (retain ? 1 : 0))};
    std::size_t len = body.size();
    // Remaining length, 7 bits per byte with the low bits first and the high bit meaning "more";
    // 200 becomes 0xC8 0x01.
    do {
        std::uint8_t b = len % 128;
        len /= 128;
        if (len > 0) b |= 0x80;
        packet.push_back(b);
    } while (len > 0);
    packet.insert(packet.end(), body.begin(), body.end());
    send(packet);
}

void ScriptedBroker::sendRaw(std::vector<std::uint8_t> bytes) { send(bytes); }

void ScriptedBroker::releasePubrel(std::uint16_t id) {
    // PUBREL carries the fixed flag bits 0010 in its first byte, then remaining length 2 and the
    // id, high byte first.
    send({0x62, 0x02, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xFF)});
}

void ScriptedBroker::startFlood(std::size_t packets) {
    // startFlood(0) leaves flooding_ false, so nothing is sent; the wake lets the connection task
    // add POLLOUT.
    flooding_ = packets > 0;
    floodStopping_ = false;
    floodPackets_ = packets;
    work_.wakeAll();
}

// This only marks the stop; floodSome() ends the flood at the next packet boundary.
void ScriptedBroker::stopFlood() { floodStopping_ = true; }

void ScriptedBroker::releaseSubacks() {
    for (const auto& p : held_) send(p);
    held_.clear();
}

// Writes now what the socket takes; the connection task writes the rest.
void ScriptedBroker::send(const std::vector<std::uint8_t>& bytes) {
    // With no client, the bytes are dropped.
    if (client_ < 0) return;
    // In the middle of a flood packet: after it, at the packet boundary.
    if (floodLeft_ > 0) {
        deferred_.insert(deferred_.end(), bytes.begin(), bytes.end());
        return;
    }
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    writeSome();
    // The wake makes the connection task poll for POLLOUT for whatever writeSome() left.
    work_.wakeAll();
}

void ScriptedBroker::writeSome() {
    while (client_ >= 0 && !out_.empty()) {
        const ssize_t n = ::send(client_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        // When the socket is full, the rest stays in out_ for the next POLLOUT.
        if (n <= 0) return;
        out_.erase(out_.begin(), out_.begin() + n);
    }
    // The flood resumes only once out_ is empty, so queued bytes are never split by flood data.
    if (flooding_) floodSome();
}

// Writes what the socket takes now of the endless flood.
void ScriptedBroker::floodSome() {
    static const std::vector<std::uint8_t> zeros(64 * 1024, 'z');
    // Header bytes left over in out_ stop this loop; writeSome() sends them before any payload.
    while (client_ >= 0 && flooding_ && out_.empty()) {
        if (floodLeft_ == 0) {
            // Replies held during the packet go out at its boundary, before the next packet
            // begins.
            if (!deferred_.empty()) {
                out_.swap(deferred_);
                deferred_.clear();
                writeSome();
                continue;
            }
            if (floodStopping_ || floodPackets_ == 0) {
                flooding_ = floodStopping_ = false;
                return;
            }
            --floodPackets_;
            // floodBytes_ counts only payload bytes: after one full packet it is 1 MiB, so the
            // next packet is number 2.
            if (onFloodPacket) onFloodPacket(floodBytes_ / kFloodPayload + 1);
            // PUBLISH, QoS 0, topic "flood", a payload of kFloodPayload bytes
            // (remaining length 7 + 1 MiB = 0x100007: 0x87 0x80 0x40).
            out_ = {0x30, 0x87, 0x80, 0x40, 0x00, 0x05, 'f', 'l', 'o', 'o', 'd'};
            // Once floodLeft_ is set, send() defers replies until this packet's payload is fully
            // written.
            floodLeft_ = kFloodPayload;
            const ssize_t n = ::send(client_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) return;
            out_.erase(out_.begin(), out_.begin() + n);
            continue;
        }
        const ssize_t n =
            ::send(client_, zeros.data(), std::min(zeros.size(), floodLeft_), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) return;
        floodLeft_ -= static_cast<std::size_t>(n);
        floodBytes_ += static_cast<std::size_t>(n);
    }
}

void ScriptedBroker::closeClient() {
    if (client_ < 0) return;
    ::close(client_);
    client_ = -1;
    // floodLeft_ is cleared so that send() stops deferring.
    floodLeft_ = 0;
    deferred_.clear();
    in_.clear();
    out_.clear();
    held_.clear();
    closes_.push_back(loop_.now());
    // The connection task ends by itself when this is its own doing.
    if (!serving_) connection_.cancel();
}

// In-process mode has no listening socket, so only the flag applies there.
void ScriptedBroker::stopAccepting() {
    accepting = false;
    if (listen_ >= 0) {
        acceptor_.cancel();
        ::close(listen_);
        listen_ = -1;
    }
}

// Handles the complete packets at the front of in_.
void ScriptedBroker::handlePackets() {
    // The loop runs until no complete packet is left, or until a handler has closed the client.
    while (client_ >= 0) {
        std::size_t len = 0, pos = 1;
        int shift = 0;
        // The length field starts at byte 1; if it runs past the buffered bytes, this waits for
        // more.
        for (;; ++pos) {
            if (pos >= in_.size()) return;
            len |= static_cast<std::size_t>(in_[pos] & 0x7F) << shift;
            shift += 7;
            if (!(in_[pos] & 0x80)) break;
        }
        ++pos;
        // An incomplete packet stays in in_ until the rest arrives.
        if (in_.size() < pos + len) return;
        const std::uint8_t type = in_[0] & 0xF0;
        const std::uint8_t flags = in_[0] & 0x0F;
        std::vector<std::uint8_t> body(in_.begin() + static_cast<long>(pos),
                                       in_.begin() + static_cast<long>(pos + len));
        in_.erase(in_.begin(), in_.begin() + static_cast<long>(pos + len));
        const auto now = loop_.now();
        if (type == 0x10) {  // CONNECT
            connects_.push_back(now);
            // In silent mode the CONNECT is recorded but never answered.
            if (silent) continue;
            if (closeAtConnect) {
                closeClient();
                continue;
            }
            if (connackBytes.empty()) {
                send({0x20, 0x02, 0x00, static_cast<std::uint8_t>(connackCode)});
            } else {
                send(connackBytes);
            }
            // The CONNACK goes out as far as the socket takes it at once; closeClient() then
            // discards any unwritten rest.
            if (dropAfterConnack) {
                closeClient();
                if (awayAfterDrop) stopAccepting();
            }
        } else if (type == 0x80) {  // SUBSCRIBE
            std::vector<std::string> topics;
            // The SUBACK echoes the request's packet id; its length byte is filled in below.
            std::vector<std::uint8_t> suback{0x90, 0, body[0], body[1]};
            // Each filter is a 2-byte length, the name, then one requested-QoS byte, which is
            // skipped; a granted filter always gets code 0x01.
            for (std::size_t i = 2; i + 2 <= body.size();) {
                const std::size_t n = (static_cast<std::size_t>(body[i]) << 8) | body[i + 1];
                std::string topic(body.begin() + static_cast<long>(i + 2), body.begin() + static_cast<long>(i + 2 + n));
                i += 2 + n + 1;
                suback.push_back(refuseTopicsWithB && !topic.empty() && topic[0] == 'b' ? 0x80 : 0x01);
                topics.push_back(std::move(topic));
            }
            // Two id bytes plus one code per filter: two filters give 4.
            suback[1] = static_cast<std::uint8_t>(suback.size() - 2);
            requests_.push_back(std::move(topics));
            // subscribes_ counts across every connection and starts matching at 1, so
            // dropAtSubscribe 0 never matches.
            if (++subscribes_ == dropAtSubscribe) {
                closeClient();
                if (awayAfterDrop) stopAccepting();
            } else if (holdSubacks) {
                held_.push_back(std::move(suback));
            } else {
                send(suback);
            }
        } else if (type == 0x30) {  // PUBLISH
            const std::size_t n = body.size() >= 2 ? (static_cast<std::size_t>(body[0]) << 8) | body[1] : 0;
            const int qos = (flags >> 1) & 3;
            publications_.emplace_back(body.begin() + 2, body.begin() + static_cast<long>(2 + n));
            floodAtPublications_.push_back(floodBytes_);
            // The PUBACK echoes the packet id that follows the topic; a QoS 2 PUBLISH gets no
            // answer.
            if (qos == 1 && acknowledgePublications && body.size() >= 4 + n)
                send({0x40, 0x02, body[2 + n], body[3 + n]});
        } else if (type == 0xC0) {  // PINGREQ
            pings_.push_back(now);
            if (answerPings) send({0xD0, 0x00});
        } else if (type == 0x40 || type == 0x50 || type == 0x70) {  // PUBACK, PUBREC, PUBCOMP
            const unsigned id = body.size() >= 2 ? (body[0] << 8) | body[1] : 0;
            answers_.push_back(std::string(type == 0x40   ? "PUBACK "
                                           : type == 0x50 ? "PUBREC "
                                                          : "PUBCOMP ") +
                               std::to_string(id));
            // A PUBREC is answered with a PUBREL for the same id unless holdPubrel is set.
            if (type == 0x50 && !holdPubrel && body.size() >= 2) send({0x62, 0x02, body[0], body[1]});
        } else if (type == 0xE0) {  // DISCONNECT
            // closeClient() clears in_ and sets client_ to -1, which ends the loop.
            closeClient();
        }
    }
}

}  // namespace mp::test
