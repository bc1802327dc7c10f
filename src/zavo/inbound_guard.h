// What the broker sends reaches the MQTT client through a guard that keeps an
// oversized message out of memory.
//
// libmosquitto reads every packet whole into memory and copies a PUBLISH's
// payload once more before it hands the message over: one 32 MiB command
// would take 64 MiB before the session could refuse it, and a hub has
// 256-512 MiB in all. So the client's connected socket is taken over right
// after it connects: the client's descriptor is made to lead to one end of a
// socket pair, and the guard, on the network thread, moves the bytes between
// the other end and the broker's connection. Bytes the client writes pass
// unchanged. Bytes the broker sends are read packet by packet (fixed header,
// remaining length): a PUBLISH whose payload is larger than the bound reaches
// the client with its topic and packet id but without its payload (the
// client acknowledges it as usual, so the broker does not send it again),
// while the payload itself is read and thrown away as it arrives. The guard
// records each such message (topic, packet id, size) for the session's
// message callback, which drops the empty message with a warning naming the
// topic and the size. At most a few tens of KiB are held at any time.
//
// Threads: the network thread only (or start's thread before it runs).
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace mp::zavo {

// A PUBLISH kept from the client for its size.
struct DroppedPublish {
    std::string topic;
    int mid = 0;  // packet id; 0 for QoS 0
    std::size_t payloadBytes = 0;
};

// The packet-by-packet filter of the broker's bytes, without descriptors.
class InboundFilter {
public:
    explicit InboundFilter(std::size_t payloadLimit) : limit_(payloadLimit) {}

    // Takes the next bytes from the broker and appends what the client gets
    // to `out`; returns the publications kept from the client, in order.
    std::vector<DroppedPublish> feed(std::string_view in, std::string& out);
    // A packet of another kind than PUBLISH larger than the bound came (no
    // broker sends one): nothing more passes, the connection must end.
    bool refused() const { return state_ == State::Refused; }

private:
    enum class State { Header, VariableHeader, Pass, Skip, Raw, Refused };

    void headerDone(std::string& out);
    bool variableHeaderDone(std::string& out, std::vector<DroppedPublish>& dropped);

    const std::size_t limit_;
    State state_ = State::Header;
    std::string header_;            // the fixed header so far
    std::size_t remaining_ = 0;     // the packet's remaining length
    std::string variable_;          // a large PUBLISH's topic and packet id so far
    std::size_t variableNeed_ = 2;  // bytes of it needed: 2 until the topic's length is known
    std::size_t left_ = 0;          // bytes of the packet still to pass or skip
};

class InboundGuard {
public:
    explicit InboundGuard(std::size_t payloadLimit) : payloadLimit_(payloadLimit) {}
    ~InboundGuard() { detach(); }
    InboundGuard(const InboundGuard&) = delete;
    InboundGuard& operator=(const InboundGuard&) = delete;

    // Takes over the client's connected socket `clientFd`: from now on the
    // client's descriptor leads to the guard, and the connection to the
    // broker is the guard's. An error, with nothing changed, when the
    // descriptors cannot be made.
    Err attach(int clientFd);
    // Closes the guard's descriptors (the client closes its own).
    void detach();
    bool attached() const { return broker_ >= 0; }

    // The descriptors to watch, with the events that would let pump() move
    // bytes; appended to `fds`.
    void watch(std::vector<pollfd>& fds) const;
    // Moves what can be moved without waiting, both ways. When the broker's
    // connection ends or fails, the client's side is ended too, after the
    // bytes that came before it, so the client reads them and then the end.
    void pump();
    // The broker connection's error number once it failed; 0 while it works
    // or when it was closed in order.
    int brokerError() const { return brokerErrno_; }
    // Bytes the client wrote that have not reached the broker yet.
    bool upPending() const { return !up_.empty(); }

    // The oldest publication kept from the client, when it is this one (the
    // empty message the client got in its place).
    std::optional<DroppedPublish> takeDropped(const std::string& topic, int mid);

private:
    void brokerEnded(int err);
    void clientEnded();

    const std::size_t payloadLimit_;
    std::optional<InboundFilter> filter_;
    int broker_ = -1;  // the connection to the broker
    int local_ = -1;   // the guard's end of the pair; the client holds the other
    bool brokerOpen_ = false;
    bool localOpen_ = false;
    int brokerErrno_ = 0;
    std::string up_;    // from the client, for the broker
    std::string down_;  // for the client, filtered
    std::deque<DroppedPublish> dropped_;
};

}  // namespace mp::zavo
