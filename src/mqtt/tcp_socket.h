// A TCP connection to the broker over a plain non-blocking socket.
//
// connect() resolves the host and starts connecting to its first address;
// once poll() says the socket is writable, finishConnect() tells the outcome
// and, when that address refused, starts on the next one (so "localhost"
// reaches a broker that listens on 127.0.0.1 only). Reads and writes never
// block. Closing is immediate and idempotent.
//
// Threads: one owner at a time (the session's).
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <vector>

#include "common/result.h"

namespace mp::mqtt {

class TcpSocket {
public:
    TcpSocket() = default;
    ~TcpSocket() { close(); }
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Starts connecting; an error when no address could even be tried.
    Err connect(const std::string& host, int port);
    enum class Progress { Connected, InProgress, Failed };
    // After poll() reported the connecting socket writable (or in error).
    Progress finishConnect(Err& err);

    struct Io {
        std::size_t bytes = 0;
        bool wouldBlock = false;  // nothing now; poll again
        bool closed = false;      // the peer closed (read only)
        Err err;                  // the system's error text
    };
    Io read(char* buf, std::size_t n);
    Io write(const char* buf, std::size_t n);

    int fd() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    void close();

private:
    Err startNext();

    int fd_ = -1;
    std::vector<sockaddr_storage> addrs_;
    std::vector<socklen_t> lens_;
    std::size_t next_ = 0;
};

}  // namespace mp::mqtt
