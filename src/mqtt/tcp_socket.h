// A TCP connection to the broker over a non-blocking socket, every call
// through the loop's descriptors (loop/descriptors.h), so that a test or the
// simulation can stand behind it.
//
// connect() resolves the host and starts connecting to its first address;
// once the socket is writable, finishConnect() tells the outcome and, when
// that address refused, starts on the next one (so "localhost" reaches a
// broker that listens on 127.0.0.1 only). Reads and writes never block.
// Closing is immediate and idempotent. A numeric host is read without a
// look-up; a name is looked up (getaddrinfo) before the first address.
//
// Owner: the client's connection task (client.h).
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "loop/descriptors.h"

namespace mp::mqtt {

class TcpSocket {
public:
    explicit TcpSocket(loop::Descriptors& descriptors) : fds_(descriptors) {}
    ~TcpSocket() { close(); }
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // How an attempt to connect ended, when it failed.
    struct Failure {
        Err err;               // the system's error text
        bool refused = false;  // nobody listens there (ECONNREFUSED): the broker is down
    };

    // Starts connecting; a failure when no address could even be tried.
    std::optional<Failure> connect(const std::string& host, int port);
    enum class Progress { Connected, InProgress, Failed };
    // After the connecting socket was reported writable (or in error).
    Progress finishConnect(Failure& failure);

    struct Io {
        std::size_t bytes = 0;
        bool wouldBlock = false;  // nothing now; wait again
        bool closed = false;      // the peer closed (read only)
        Err err;                  // the system's error text
    };
    Io read(char* buf, std::size_t n);
    Io write(const char* buf, std::size_t n);

    int fd() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    void close();

private:
    std::optional<Failure> startNext();

    loop::Descriptors& fds_;
    int fd_ = -1;
    std::vector<sockaddr_storage> addrs_;
    std::vector<socklen_t> lens_;
    std::size_t next_ = 0;
};

}  // namespace mp::mqtt
