/*
 * Turns IPv4 and IPv6 stream sockets into local socket pairs and forwards every other call to the
 * next Descriptors. socket() parks the far end in peers_ until connect() hands it to the attached
 * ScriptedBroker, closes it for a refusal, or trades the socket for a pipe when the broker is
 * unreachable. close() releases any end still held.
 */
#include "support/broker_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/scripted_broker.h"

namespace mp::test {

void BrokerNet::attach(int port, ScriptedBroker* broker) {
    if (broker)
        brokers_[port] = broker;
    else
        brokers_.erase(port);
}

// type & 0xF drops flags such as SOCK_NONBLOCK before the comparison with SOCK_STREAM.
int BrokerNet::socket(int domain, int type, int protocol) {
    if ((domain != AF_INET && domain != AF_INET6) || (type & 0xF) != SOCK_STREAM)
        return next_.socket(domain, type, protocol);
    if (onSocket) onSocket();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    peers_[pair[0]] = pair[1];
    return pair[0];
}

int BrokerNet::connect(int fd, const sockaddr* addr, socklen_t len) {
    auto peer = peers_.find(fd);
    if (peer == peers_.end()) return next_.connect(fd, addr, len);
    const int other = peer->second;
    peers_.erase(peer);
    ScriptedBroker* broker = nullptr;
    // Only IPv4 loopback on an attached port finds a broker; every other address, IPv6 included,
    // is refused.
    if (addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
        auto it = brokers_.find(ntohs(in->sin_port));
        if (in->sin_addr.s_addr == htonl(INADDR_LOOPBACK) && it != brokers_.end()) broker = it->second;
    }
    if (!broker || !broker->accepting) {
        ::close(other);
        errno = ECONNREFUSED;
        return -1;
    }
    if (broker->unreachable) {
        // A connection that never completes: the socket stays unwritable.
        ::close(other);
        int pipe[2];
        // The pipe's read end takes fd's place, and a read end is never writable; the write end
        // stays open in silent_ so the read end reports no end of file.
        if (::pipe2(pipe, O_NONBLOCK | O_CLOEXEC) != 0) return -1;
        ::dup2(pipe[0], fd);
        ::close(pipe[0]);
        silent_[fd] = pipe[1];
        errno = EINPROGRESS;
        return -1;
    }
    // EINPROGRESS mimics a non-blocking connect; the local pair is already connected, so the
    // client's wait for writability is met.
    broker->accept(other);
    errno = EINPROGRESS;
    return -1;
}

int BrokerNet::setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
    if (level == IPPROTO_TCP) return 0;  // TCP_NODELAY: nothing to do on a local socket
    return next_.setsockopt(fd, level, name, value, len);
}

int BrokerNet::close(int fd) {
    if (auto it = peers_.find(fd); it != peers_.end()) {
        ::close(it->second);
        peers_.erase(it);
    }
    if (auto it = silent_.find(fd); it != silent_.end()) {
        ::close(it->second);
        silent_.erase(it);
    }
    return next_.close(fd);
}

// done() is checked before each step, and no step runs past until; with the defaults that is at
// most 1000 steps of 10 ms.
bool driveUntil(loop::Loop& loop, const std::function<bool()>& done, loop::Duration bound, loop::Duration step) {
    const auto until = loop.now() + bound;
    while (!done()) {
        if (loop.now() >= until) return false;
        loop.runUntil(std::min(until, loop.now() + step));
    }
    return true;
}

}  // namespace mp::test
