/*
 * A test-side MQTT client that talks TCP to a broker on the loopback address. connect() sends
 * CONNECT and starts a reader thread running loop(), which decodes what the broker sends, answers
 * acknowledgements and records results under mutex_. subscribe(), publish() and waitMessage() send
 * from the test's thread, then wait on cv_ for the reader to record the matching SUBACK, PUBACK,
 * PUBCOMP or message. closed_ lets those waits stop once the connection ends, and all writes from
 * both threads go through send().
 */
#include "support/mqtt_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "mqtt/connect.h"
#include "mqtt/decoder.h"
#include "mqtt/disconnect.h"
#include "mqtt/publish.h"
#include "mqtt/qos2.h"
#include "mqtt/subscribe.h"
#include "mqtt/wire.h"

namespace mp::test {

namespace mq = mqtt;

MqttPeer::~MqttPeer() { disconnect(); }

bool MqttPeer::connect(int port, std::chrono::milliseconds bound) {
    // An existing connection is torn down first, so connect() can be called again.
    disconnect();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        disconnect();
        return false;
    }
    // Turns off Nagle's algorithm, so each small packet goes out at once instead of waiting for
    // more data.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
        std::lock_guard lock(mutex_);
        // Reset before the reader starts, so a previous connection's closed_ does not end the wait
        // below.
        closed_ = false;
        connected_ = false;
    }
    static std::atomic<int> peers{0};
    // The process id and a counter make the client id unique, since a broker drops an existing
    // session when another client connects with the same id.
    const std::string id = "mp-peer-" + std::to_string(::getpid()) + "-" + std::to_string(++peers);
    thread_ = std::thread([this] { loop(); });
    // No keep-alive: the broker never drops an idle peer.
    if (!send(mq::encodeConnect({id, "", "", true, 0}))) return false;
    std::unique_lock lock(mutex_);
    // A refused CONNACK or a closed connection ends the wait with false, as does the bound running
    // out.
    return cv_.wait_for(lock, bound, [&] { return connected_ || closed_; }) && connected_;
}

void MqttPeer::disconnect() {
    if (fd_ < 0) return;
    (void)send(mq::encodeDisconnect());
    ::shutdown(fd_, SHUT_RDWR);  // ends the reader
    // The descriptor is closed only after the reader has been joined, so the reader never uses a
    // closed or reused descriptor.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    fd_ = -1;
    std::lock_guard lock(mutex_);
    connected_ = false;
}

bool MqttPeer::send(const std::string& bytes) {
    // The reader thread sends acknowledgements while the test thread publishes, and this lock
    // keeps two packets from interleaving. Partial sends are continued, and MSG_NOSIGNAL turns a
    // closed socket into a failed send instead of SIGPIPE.
    std::lock_guard lock(writeMutex_);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::uint16_t MqttPeer::nextId() {
    std::lock_guard lock(mutex_);
    // Wraps from 65535 to 1, skipping 0, which MQTT does not allow as a packet id.
    lastId_ = static_cast<std::uint16_t>(lastId_ == 65535 ? 1 : lastId_ + 1);
    return lastId_;
}

bool MqttPeer::subscribe(const std::string& filter, int qos, std::chrono::milliseconds bound) {
    if (fd_ < 0) return false;
    const std::uint16_t id = nextId();
    if (!send(mq::encodeSubscribe(id, {{filter, static_cast<std::uint8_t>(qos)}}))) return false;
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, bound, [&] { return granted_.count(id) || refused_.count(id) || closed_; });
    // Erasing the id both reports and consumes a grant; a refusal, a closed connection or a
    // timeout gives false.
    return granted_.erase(id) == 1;
}

bool MqttPeer::publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                       std::chrono::milliseconds bound) {
    if (fd_ < 0) return false;
    // QoS 0 goes out with packet id 0 and waits for nothing.
    const std::uint16_t id = qos > 0 ? nextId() : 0;
    const std::string packet = mq::encodePublish({topic, payload, static_cast<std::uint8_t>(qos), retain, false, id});
    // An empty encoding counts as a packet that could not be made.
    if (packet.empty() || !send(packet)) return false;
    if (qos == 0) return true;
    std::unique_lock lock(mutex_);
    const bool done = cv_.wait_for(lock, bound, [&] { return published_.count(id) != 0 || closed_; });
    // QoS 1 completes on PUBACK and QoS 2 on PUBCOMP; the reader puts the id in published_ for
    // both.
    return published_.erase(id) == 1 && done;
}

std::optional<MqttPeer::Received> MqttPeer::waitMessage(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    // Messages come out in arrival order. A closed connection does not wake this wait, so it lasts
    // until a message arrives or the bound runs out.
    if (!cv_.wait_for(lock, bound, [&] { return !messages_.empty(); })) return std::nullopt;
    Received r = std::move(messages_.front());
    messages_.pop_front();
    return r;
}

// Reads until the connection ends; answers what the broker sends.
void MqttPeer::loop() {
    mq::Decoder decoder(mq::kMaxRemainingLength);
    std::vector<mq::Event> events;
    std::vector<char> buf(64 * 1024);
    for (;;) {
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        // Reading ends on end-of-file, a socket error, or a true result from feed().
        if (n <= 0 || decoder.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)), events)) break;
        for (auto& e : events) {
            if (auto* pub = std::get_if<mq::Publish>(&e)) {
                // An inbound QoS 1 message gets a PUBACK; QoS 2 gets a PUBREC, and the broker's
                // later PUBREL is answered with PUBCOMP below. The message is queued at once in
                // both cases.
                if (pub->head.qos == 1) send(mq::encodePuback(pub->head.packetId));
                if (pub->head.qos == 2) send(mq::encodePubrec(pub->head.packetId));
                std::lock_guard lock(mutex_);
                messages_.push_back({pub->head.topic, std::move(pub->payload), pub->head.qos, pub->head.retain});
            } else if (auto* p = std::get_if<mq::Packet>(&e)) {
                std::lock_guard lock(mutex_);
                switch (p->type) {
                    case mq::PacketType::Connack:
                        connected_ = mq::decodeConnack(p->body).value.code == 0;
                        break;
                    case mq::PacketType::Suback: {
                        auto s = mq::decodeSuback(p->body);
                        // Only the first return code is checked, since subscribe() asks for a
                        // single filter; 0x80 is the failure code.
                        if (s.ok() && s.value.codes.at(0) != 0x80)
                            granted_.insert(s.value.packetId);
                        else if (s.ok())
                            refused_.insert(s.value.packetId);
                        break;
                    }
                    case mq::PacketType::Puback:
                        published_.insert(mq::decodePuback(p->body).value);
                        break;
                    case mq::PacketType::Pubrec:
                        send(mq::encodePubrel(mq::decodePubrec(p->body).value));
                        break;
                    case mq::PacketType::Pubcomp:
                        published_.insert(mq::decodePubcomp(p->body).value);
                        break;
                    case mq::PacketType::Pubrel:
                        send(mq::encodePubcomp(mq::decodePubrel(p->body).value));
                        break;
                    default:
                        break;
                }
            }
            // Waiters are woken after each event and recheck their own condition.
            cv_.notify_all();
        }
        events.clear();
    }
    std::lock_guard lock(mutex_);
    // Marks the end for every waiter, so connect(), subscribe() and publish() stop waiting.
    closed_ = true;
    connected_ = false;
    cv_.notify_all();
}

}  // namespace mp::test
