#include "mqtt/tcp_socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace mp::mqtt {

namespace {

Err socketError(int e) { return error(std::system_category().message(e)); }

}  // namespace

Err TcpSocket::connect(const std::string& host, int port) {
    close();
    addrs_.clear();
    lens_.clear();
    next_ = 0;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0)
        return error(rc == EAI_SYSTEM ? std::system_category().message(errno) : ::gai_strerror(rc));
    for (addrinfo* a = list; a; a = a->ai_next) {
        sockaddr_storage s{};
        std::memcpy(&s, a->ai_addr, a->ai_addrlen);
        addrs_.push_back(s);
        lens_.push_back(a->ai_addrlen);
    }
    ::freeaddrinfo(list);
    return startNext();
}

// Tries the remaining addresses until one connects or is connecting.
Err TcpSocket::startNext() {
    Err last = error("no address for the host");
    while (next_ < addrs_.size()) {
        const std::size_t i = next_++;
        close();
        fd_ = ::socket(addrs_[i].ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            last = socketError(errno);
            continue;
        }
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addrs_[i]), lens_[i]) == 0 || errno == EINPROGRESS)
            return {};
        last = socketError(errno);
    }
    close();
    return last;
}

TcpSocket::Progress TcpSocket::finishConnect(Err& err) {
    int e = 0;
    socklen_t len = sizeof e;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
    if (e == 0) return Progress::Connected;
    if (e == EINPROGRESS || e == EALREADY) return Progress::InProgress;
    err = socketError(e);
    if (next_ < addrs_.size() && startNext().ok()) return Progress::InProgress;
    close();
    return Progress::Failed;
}

TcpSocket::Io TcpSocket::read(char* buf, std::size_t n) {
    Io io;
    const ssize_t r = ::recv(fd_, buf, n, 0);
    if (r > 0) {
        io.bytes = static_cast<std::size_t>(r);
    } else if (r == 0) {
        io.closed = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        io.wouldBlock = true;
    } else {
        io.err = socketError(errno);
    }
    return io;
}

TcpSocket::Io TcpSocket::write(const char* buf, std::size_t n) {
    Io io;
    const ssize_t r = ::send(fd_, buf, n, MSG_NOSIGNAL);
    if (r >= 0) {
        io.bytes = static_cast<std::size_t>(r);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        io.wouldBlock = true;
    } else {
        io.err = socketError(errno);
    }
    return io;
}

void TcpSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace mp::mqtt
