/*
 * Wraps a non-blocking TCP socket whose every system call goes through the loop's descriptors.
 * connect() resolves the host into addrs_ and lens_, then startNext() opens and connects to the
 * addresses in order until one connects or reports EINPROGRESS. finishConnect() reads SO_ERROR
 * and, on failure, resumes startNext() from next_. read() and write() map each result to an Io of
 * bytes, would-block, closed or an error text.
 */
#include "mqtt/tcp_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace mp::mqtt {

namespace {

TcpSocket::Failure socketFailure(int e) {
    // refused is set only for ECONNREFUSED, so a caller can tell a broker that is down from other
    // failures.
    return TcpSocket::Failure{error(std::system_category().message(e)), e == ECONNREFUSED};
}

}  // namespace

std::optional<TcpSocket::Failure> TcpSocket::connect(const std::string& host, int port) {
    // Resetting the address list and next_ makes each connect() start afresh, dropping any attempt
    // still running.
    close();
    addrs_.clear();
    lens_.clear();
    next_ = 0;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // A numeric host (the built-in broker's) needs no look-up at all.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    // EAI_NONAME from the numeric-only try means the host is a name, so it is looked up, with
    // AI_ADDRCONFIG limiting results to address families the machine has configured.
    if (rc == EAI_NONAME) {
        hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
        rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    }
    if (rc != 0)
        return Failure{error(rc == EAI_SYSTEM ? std::system_category().message(errno) : ::gai_strerror(rc)), false};
    for (addrinfo* a = list; a; a = a->ai_next) {
        sockaddr_storage s{};
        // Each address is copied into a sockaddr_storage, which fits any family, because the list
        // is freed before the addresses are used.
        std::memcpy(&s, a->ai_addr, a->ai_addrlen);
        addrs_.push_back(s);
        lens_.push_back(a->ai_addrlen);
    }
    ::freeaddrinfo(list);
    return startNext();
}

// Tries the remaining addresses until one connects or is connecting.
std::optional<TcpSocket::Failure> TcpSocket::startNext() {
    Failure last{error("no address for the host"), false};
    while (next_ < addrs_.size()) {
        const std::size_t i = next_++;
        close();
        fd_ = fds_.socket(addrs_[i].ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd_ < 0) {
            last = socketFailure(errno);
            continue;
        }
        const int one = 1;
        (void)fds_.setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (fds_.connect(fd_, reinterpret_cast<const sockaddr*>(&addrs_[i]), lens_[i]) == 0 || errno == EINPROGRESS)
            return std::nullopt;
        last = socketFailure(errno);
    }
    close();
    return last;
}

TcpSocket::Progress TcpSocket::finishConnect(Failure& failure) {
    int e = 0;
    socklen_t len = sizeof e;
    if (fds_.getsockopt(fd_, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
    if (e == 0) return Progress::Connected;
    if (e == EINPROGRESS || e == EALREADY) return Progress::InProgress;
    failure = socketFailure(e);
    // startNext() returning none means another address is connecting, so the caller waits again;
    // if it fails, the earlier failure stays in failure.
    if (next_ < addrs_.size() && !startNext()) return Progress::InProgress;
    close();
    return Progress::Failed;
}

TcpSocket::Io TcpSocket::read(char* buf, std::size_t n) {
    Io io;
    const ssize_t r = fds_.read(fd_, buf, n);
    if (r > 0) {
        io.bytes = static_cast<std::size_t>(r);
    } else if (r == 0) {
        io.closed = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        io.wouldBlock = true;
    } else {
        io.err = error(std::system_category().message(errno));
    }
    return io;
}

TcpSocket::Io TcpSocket::write(const char* buf, std::size_t n) {
    Io io;
    // sendto without an address is send: a peer gone away is an error
    // (the descriptors add MSG_NOSIGNAL), never SIGPIPE.
    const ssize_t r = fds_.sendto(fd_, buf, n, 0, nullptr, 0);
    if (r >= 0) {
        io.bytes = static_cast<std::size_t>(r);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        io.wouldBlock = true;
    } else {
        io.err = error(std::system_category().message(errno));
    }
    return io;
}

void TcpSocket::close() {
    if (fd_ >= 0) (void)fds_.close(fd_);
    fd_ = -1;
}

}  // namespace mp::mqtt
