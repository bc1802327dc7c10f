// A TCP connection of the simulated kernel, between a client's socket (the
// agent's, through descriptors.h) and a server in the world (the broker,
// which listens through a Listener).
//
// Each direction delivers its bytes in order after the connection's latency
// (drawn per connection). The client's writes count against its send room
// (its send buffer and the server's receive buffer) until the server has
// read them, so a server that stops reading (a stall) makes the client's
// writes short and then refused, as a real peer would. The server closes
// with a FIN after its last bytes (the client reads them, then the end) or
// resets (the client's next read fails with ECONNRESET and its data is
// lost); the client's close reaches the server after the latency.
//
// Threads: the world's.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/world.h"

namespace mp::sim {

class TcpConnection;

// What listens at an address of the simulated network.
class Listener {
public:
    virtual ~Listener() = default;
    // False while nothing listens (a broker down or restarting): a connect
    // is refused.
    virtual bool listening() const = 0;
    // A connection was made to it (the handshake is done by the kernel).
    virtual void accepted(std::shared_ptr<TcpConnection> connection) = 0;
};

class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
public:
    // The client's send buffer and the server's receive buffer together.
    static constexpr std::size_t kSendRoom = 128 * 1024;

    TcpConnection(World& world, loop::Duration latency, std::string name);
    ~TcpConnection() { *alive_ = false; }
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    const std::string& name() const { return name_; }
    loop::Duration latency() const { return latency_; }

    // ---- the client's side (the kernel's calls; -1 with errno on failure) ---

    ssize_t clientRead(void* buf, std::size_t n);
    ssize_t clientWrite(const void* buf, std::size_t n);
    short clientReady(short events) const;
    void clientClose();
    bool clientReadable() const;
    bool clientWritable() const;

    // ---- the server's side ------------------------------------------------

    // Bytes the client wrote, as they arrive; the end of the client's side.
    void onData(std::function<void(const std::uint8_t* data, std::size_t len)> fn) { onData_ = std::move(fn); }
    void onClosed(std::function<void()> fn) { onClosed_ = std::move(fn); }
    // A server that stops reading leaves the client's bytes unread (a stall).
    void setReading(bool reading);
    void send(const std::uint8_t* data, std::size_t len);
    void send(const std::string& bytes) { send(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()); }
    // A FIN after what was sent.
    void close();
    // A reset: the client's next read fails, what it had not read is lost.
    void reset();
    bool clientGone() const { return clientClosed_; }
    bool serverGone() const { return serverClosed_; }

private:
    void deliverToServer();

    World& world_;
    loop::Duration latency_;
    std::string name_;
    std::shared_ptr<bool> alive_;

    // Client to server.
    std::size_t inFlight_ = 0;         // written, not yet arrived
    std::deque<std::uint8_t> unread_;  // arrived, not read by the server
    loop::TimePoint lastToServer_{};   // order of arrivals
    bool reading_ = true;
    std::function<void(const std::uint8_t*, std::size_t)> onData_;
    std::function<void()> onClosed_;
    bool clientClosed_ = false;

    // Server to client.
    std::deque<std::uint8_t> toClient_;  // arrived, not read by the client
    loop::TimePoint lastToClient_{};
    bool eof_ = false;    // the FIN has arrived
    bool reset_ = false;  // the RST has arrived
    bool resetReported_ = false;
    bool serverClosed_ = false;
};

}  // namespace mp::sim
