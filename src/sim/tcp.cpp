/*
 * Simulates one TCP connection between the agent, through the client* calls, and the simulated
 * broker, through onData_, send(), close() and reset(). Every message in either direction arrives
 * on the world's agenda after `latency_`. lastToServer_ and lastToClient_ keep the arrival times
 * of each direction from going back, so data, closes and EOF arrive in the order they were sent.
 * The client's send room counts bytes in flight plus bytes the server has not read, so a server
 * that stops reading via setReading(false) soon makes the client's writes fail with EAGAIN. alive_
 * voids callbacks scheduled before the object's end.
 */
#include "sim/tcp.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace mp::sim {

TcpConnection::TcpConnection(World& world, loop::Duration latency, std::string name)
    : world_(world), latency_(latency), name_(std::move(name)), alive_(std::make_shared<bool>(true)) {}

// ---- the client's side ---------------------------------------------------------

bool TcpConnection::clientReadable() const { return !toClient_.empty() || eof_ || reset_; }

// A reset connection counts as writable, so poll wakes the writer and its write fails with EPIPE.
bool TcpConnection::clientWritable() const { return reset_ || inFlight_ + unread_.size() < kSendRoom; }

ssize_t TcpConnection::clientRead(void* buf, std::size_t n) {
    if (reset_) {
        // ECONNRESET is reported once; after that, reads return 0.
        if (!resetReported_) {
            resetReported_ = true;
            errno = ECONNRESET;
            return -1;
        }
        return 0;
    }
    if (toClient_.empty()) {
        if (eof_ || n == 0) return 0;
        errno = EAGAIN;
        return -1;
    }
    const std::size_t k = std::min(n, toClient_.size());
    std::copy_n(toClient_.begin(), k, static_cast<std::uint8_t*>(buf));
    toClient_.erase(toClient_.begin(), toClient_.begin() + static_cast<std::ptrdiff_t>(k));
    return static_cast<ssize_t>(k);
}

ssize_t TcpConnection::clientWrite(const void* buf, std::size_t n) {
    if (reset_ || clientClosed_) {
        errno = EPIPE;
        return -1;
    }
    // std::min stops the subtraction from going below zero. With 100 bytes of room, a 300-byte
    // write takes 100.
    const std::size_t room = kSendRoom - std::min(kSendRoom, inFlight_ + unread_.size());
    const std::size_t k = std::min(n, room);
    if (k == 0) {
        if (n == 0) return 0;
        errno = EAGAIN;
        return -1;
    }
    const auto* data = static_cast<const std::uint8_t*>(buf);
    std::vector<std::uint8_t> bytes(data, data + k);
    inFlight_ += k;
    // The max orders this data behind earlier writes and behind clientClose().
    lastToServer_ = std::max(world_.now() + latency_, lastToServer_);
    world_.agenda.at(lastToServer_, [this, alive = alive_, bytes = std::move(bytes)] {
        if (!*alive) return;
        inFlight_ -= bytes.size();
        // The bytes are dropped, and the client sees the reset one more latency later.
        if (serverClosed_) {
            // Data for a socket that is closed: its kernel answers with a reset.
            world_.agenda.at(world_.now() + latency_, [this, alive = alive_] {
                if (*alive) reset_ = true;
            });
            return;
        }
        unread_.insert(unread_.end(), bytes.begin(), bytes.end());
        deliverToServer();
    });
    return static_cast<ssize_t>(k);
}

short TcpConnection::clientReady(short events) const {
    short revents = 0;
    if ((events & POLLIN) && clientReadable()) revents |= POLLIN;
    if ((events & POLLOUT) && clientWritable()) revents |= POLLOUT;
    // Reported even when not asked for.
    if (reset_) revents |= POLLERR | POLLHUP;
    return revents;
}

void TcpConnection::clientClose() {
    if (clientClosed_) return;
    clientClosed_ = true;
    // Bytes not yet read by the client are discarded.
    toClient_.clear();
    lastToServer_ = std::max(world_.now() + latency_, lastToServer_);
    // shared_from_this keeps the connection alive until the close notice has arrived. The server
    // hears of it only if it has not closed first.
    world_.agenda.at(lastToServer_, [this, self = shared_from_this()] {
        if (!serverClosed_ && onClosed_) onClosed_();
    });
}

// ---- the server's side ---------------------------------------------------------

void TcpConnection::setReading(bool reading) {
    reading_ = reading;
    // Resuming hands over everything that waited, in one call.
    deliverToServer();
}

void TcpConnection::deliverToServer() {
    if (!reading_ || !onData_ || unread_.empty() || serverClosed_) return;
    // unread_ is emptied before the callback, so bytes that the callback causes to arrive are not
    // handed over twice.
    const std::vector<std::uint8_t> bytes(unread_.begin(), unread_.end());
    unread_.clear();
    onData_(bytes.data(), bytes.size());
}

void TcpConnection::send(const std::uint8_t* data, std::size_t len) {
    if (serverClosed_ || len == 0) return;
    std::vector<std::uint8_t> bytes(data, data + len);
    lastToClient_ = std::max(world_.now() + latency_, lastToClient_);
    world_.agenda.at(lastToClient_, [this, alive = alive_, bytes = std::move(bytes)] {
        // Bytes arriving after the client closed or was reset are dropped.
        if (!*alive || clientClosed_ || reset_) return;
        toClient_.insert(toClient_.end(), bytes.begin(), bytes.end());
    });
}

void TcpConnection::close() {
    if (serverClosed_) return;
    serverClosed_ = true;
    unread_.clear();
    lastToClient_ = std::max(world_.now() + latency_, lastToClient_);
    // Shares lastToClient_ with send(), so EOF comes after every byte sent earlier.
    world_.agenda.at(lastToClient_, [this, alive = alive_] {
        if (*alive) eof_ = true;
    });
}

void TcpConnection::reset() {
    if (serverClosed_) return;
    serverClosed_ = true;
    unread_.clear();
    // Scheduled at now + latency rather than after lastToClient_. On arrival it discards whatever
    // the client has not read, and send() drops anything arriving afterwards.
    world_.agenda.at(world_.now() + latency_, [this, alive = alive_] {
        if (!*alive) return;
        reset_ = true;
        toClient_.clear();
    });
}

}  // namespace mp::sim
