#include "support/scripted_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace mp::test {

ScriptedBroker::ScriptedBroker(int port) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listen_, 4) == 0 &&
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port_ = ntohs(a.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { loop(); });
}

ScriptedBroker::~ScriptedBroker() {
    command('q');
    thread_.join();
    stopListening();
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void ScriptedBroker::dropClient() { command('d'); }

void ScriptedBroker::queueBytes(std::vector<std::uint8_t> bytes) {
    {
        std::lock_guard lock(mutex_);
        outgoing_.push_back(std::move(bytes));
    }
    command('s');
}

void ScriptedBroker::publish(const std::string& topic, const std::string& payload, int qos, std::uint16_t id,
                             bool dup) {
    std::vector<std::uint8_t> body;
    body.push_back(static_cast<std::uint8_t>(topic.size() >> 8));
    body.push_back(static_cast<std::uint8_t>(topic.size() & 0xFF));
    body.insert(body.end(), topic.begin(), topic.end());
    if (qos > 0) {
        body.push_back(static_cast<std::uint8_t>(id >> 8));
        body.push_back(static_cast<std::uint8_t>(id & 0xFF));
    }
    body.insert(body.end(), payload.begin(), payload.end());
    std::vector<std::uint8_t> packet{static_cast<std::uint8_t>(0x30 | (dup ? 0x08 : 0) | (qos << 1))};
    std::size_t len = body.size();
    do {
        std::uint8_t b = len % 128;
        len /= 128;
        if (len > 0) b |= 0x80;
        packet.push_back(b);
    } while (len > 0);
    packet.insert(packet.end(), body.begin(), body.end());
    queueBytes(std::move(packet));
}

void ScriptedBroker::sendRaw(std::vector<std::uint8_t> bytes) { queueBytes(std::move(bytes)); }

void ScriptedBroker::releasePubrel(std::uint16_t id) {
    queueBytes({0x62, 0x02, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xFF)});
}

void ScriptedBroker::startFlood() { command('F'); }
void ScriptedBroker::stopFlood() { command('f'); }

bool ScriptedBroker::waitPublications(std::size_t n, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return publications_.size() >= n; });
}

// Writes what the socket takes now of the endless flood.
void ScriptedBroker::floodSome() {
    static const std::vector<std::uint8_t> zeros(64 * 1024, 'z');
    if (floodLeft_ == 0) {
        if (!deferred_.empty()) {
            std::vector<std::uint8_t> out;
            out.swap(deferred_);
            send(out);
        }
        if (floodStopping_) {
            flooding_ = floodStopping_ = false;
            return;
        }
        // PUBLISH, QoS 0, topic "flood", a payload of kFloodPayload bytes
        // (remaining length 7 + 1 MiB = 0x100007: 0x87 0x80 0x40).
        static const std::uint8_t head[] = {0x30, 0x87, 0x80, 0x40, 0x00, 0x05, 'f', 'l', 'o', 'o', 'd'};
        if (::send(client_, head, sizeof head, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof head)) return;
        floodLeft_ = kFloodPayload;
    }
    const ssize_t n = ::send(client_, zeros.data(), std::min(zeros.size(), floodLeft_), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
        floodLeft_ -= static_cast<std::size_t>(n);
        floodBytes_ += static_cast<std::size_t>(n);
    }
}

bool ScriptedBroker::waitPings(std::size_t n, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return pings_.size() >= n; });
}

bool ScriptedBroker::waitAnswers(std::size_t n, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return answers_.size() >= n; });
}

std::vector<std::string> ScriptedBroker::answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
}
void ScriptedBroker::releaseSubacks() { command('r'); }

bool ScriptedBroker::waitRequests(std::size_t n, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return requests_.size() >= n; });
}

std::vector<std::vector<std::string>> ScriptedBroker::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool ScriptedBroker::waitConnects(std::size_t n, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return connects_.size() >= n; });
}

bool ScriptedBroker::waitCloses(std::size_t n, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return closes_.size() >= n; });
}

std::vector<ScriptedBroker::Clock::time_point> ScriptedBroker::connects() const {
    std::lock_guard lock(mutex_);
    return connects_;
}

std::vector<ScriptedBroker::Clock::time_point> ScriptedBroker::pings() const {
    std::lock_guard lock(mutex_);
    return pings_;
}

std::vector<ScriptedBroker::Clock::time_point> ScriptedBroker::closes() const {
    std::lock_guard lock(mutex_);
    return closes_;
}

std::vector<std::string> ScriptedBroker::publications() const {
    std::lock_guard lock(mutex_);
    return publications_;
}

void ScriptedBroker::command(char c) { (void)!::write(wake_[1], &c, 1); }

void ScriptedBroker::send(const std::vector<std::uint8_t>& bytes) {
    // In the middle of a flood packet: after it, at the packet boundary.
    if (floodLeft_ > 0) {
        deferred_.insert(deferred_.end(), bytes.begin(), bytes.end());
        return;
    }
    std::size_t done = 0;
    while (client_ >= 0 && done < bytes.size()) {
        const ssize_t n = ::send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void ScriptedBroker::closeClient() {
    if (client_ < 0) return;
    ::close(client_);
    client_ = -1;
    floodLeft_ = 0;
    deferred_.clear();
    buf_.clear();
    held_.clear();
    std::lock_guard lock(mutex_);
    closes_.push_back(Clock::now());
    cv_.notify_all();
}

void ScriptedBroker::stopListening() {
    if (listen_ >= 0) ::close(listen_);
    listen_ = -1;
}

// Handles the complete packets at the front of buf_.
void ScriptedBroker::handlePackets() {
    while (client_ >= 0) {
        std::size_t len = 0, pos = 1;
        int shift = 0;
        for (;; ++pos) {
            if (pos >= buf_.size()) return;
            len |= static_cast<std::size_t>(buf_[pos] & 0x7F) << shift;
            shift += 7;
            if (!(buf_[pos] & 0x80)) break;
        }
        ++pos;
        if (buf_.size() < pos + len) return;
        const std::uint8_t type = buf_[0] & 0xF0;
        const std::uint8_t flags = buf_[0] & 0x0F;
        std::vector<std::uint8_t> body(buf_.begin() + static_cast<long>(pos),
                                       buf_.begin() + static_cast<long>(pos + len));
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(pos + len));
        const auto now = Clock::now();
        if (type == 0x10) {  // CONNECT
            {
                std::lock_guard lock(mutex_);
                connects_.push_back(now);
                cv_.notify_all();
            }
            send({0x20, 0x02, 0x00, static_cast<std::uint8_t>(connackCode.load())});
            if (dropAfterConnack) {
                closeClient();
                if (awayAfterDrop) stopListening();
            }
        } else if (type == 0x80) {  // SUBSCRIBE
            std::vector<std::string> topics;
            std::vector<std::uint8_t> suback{0x90, 0, body[0], body[1]};
            for (std::size_t i = 2; i + 2 <= body.size();) {
                const std::size_t n = (static_cast<std::size_t>(body[i]) << 8) | body[i + 1];
                std::string topic(body.begin() + static_cast<long>(i + 2), body.begin() + static_cast<long>(i + 2 + n));
                i += 2 + n + 1;
                suback.push_back(refuseTopicsWithB && !topic.empty() && topic[0] == 'b' ? 0x80 : 0x01);
                topics.push_back(std::move(topic));
            }
            suback[1] = static_cast<std::uint8_t>(suback.size() - 2);
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(std::move(topics));
                cv_.notify_all();
            }
            if (++subscribes_ == dropAtSubscribe) {
                closeClient();
                if (awayAfterDrop) stopListening();
            } else if (holdSubacks) {
                held_.push_back(std::move(suback));
            } else {
                send(suback);
            }
        } else if (type == 0x30) {  // PUBLISH
            const std::size_t n = body.size() >= 2 ? (static_cast<std::size_t>(body[0]) << 8) | body[1] : 0;
            const int qos = (flags >> 1) & 3;
            {
                std::lock_guard lock(mutex_);
                publications_.emplace_back(body.begin() + 2, body.begin() + static_cast<long>(2 + n));
                cv_.notify_all();
            }
            if (qos == 1 && acknowledgePublications && body.size() >= 4 + n)
                send({0x40, 0x02, body[2 + n], body[3 + n]});
        } else if (type == 0xC0) {  // PINGREQ
            {
                std::lock_guard lock(mutex_);
                pings_.push_back(now);
                cv_.notify_all();
            }
            if (answerPings) send({0xD0, 0x00});
        } else if (type == 0x40 || type == 0x50 || type == 0x70) {  // PUBACK, PUBREC, PUBCOMP
            const unsigned id = body.size() >= 2 ? (body[0] << 8) | body[1] : 0;
            {
                std::lock_guard lock(mutex_);
                answers_.push_back(std::string(type == 0x40   ? "PUBACK "
                                               : type == 0x50 ? "PUBREC "
                                                              : "PUBCOMP ") +
                                   std::to_string(id));
                cv_.notify_all();
            }
            if (type == 0x50 && !holdPubrel && body.size() >= 2) send({0x62, 0x02, body[0], body[1]});
        } else if (type == 0xE0) {  // DISCONNECT
            closeClient();
        }
    }
}

void ScriptedBroker::loop() {
    for (;;) {
        pollfd fds[3] = {{wake_[0], POLLIN, 0},
                         {listen_, POLLIN, 0},
                         {client_, static_cast<short>(POLLIN | (flooding_ ? POLLOUT : 0)), 0}};
        ::poll(fds, 3, -1);  // a negative descriptor is not watched
        if (fds[0].revents) {
            char c = 0;
            (void)!::read(wake_[0], &c, 1);
            if (c == 'q') {
                closeClient();
                return;
            }
            if (c == 'd') closeClient();
            if (c == 'F') flooding_ = true;
            if (c == 'f') floodStopping_ = true;
            if (c == 's') {
                std::vector<std::vector<std::uint8_t>> out;
                {
                    std::lock_guard lock(mutex_);
                    out.swap(outgoing_);
                }
                for (const auto& b : out) send(b);
            }
            if (c == 'r') {
                for (const auto& p : held_) send(p);
                held_.clear();
            }
            continue;
        }
        if (listen_ >= 0 && fds[1].revents) {
            closeClient();
            client_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (client_ >= 0 && flooding_ && (fds[2].revents & POLLOUT)) floodSome();
        if (client_ >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            std::uint8_t tmp[4096];
            const ssize_t n = ::read(client_, tmp, sizeof tmp);
            if (n <= 0) {
                closeClient();
                continue;
            }
            buf_.insert(buf_.end(), tmp, tmp + n);
            handlePackets();
        }
    }
}

}  // namespace mp::test
