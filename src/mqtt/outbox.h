// Publications the broker has not acknowledged yet, in the order they were
// made.
//
// Publish puts a publication here and the network thread hands it to the
// client once connected. It leaves only when the broker acknowledges it (QoS
// 1; for QoS 0 when it is written) or when the client cannot send it at all.
// When the connection is lost, everything handed over goes back to waiting
// and is handed over again, in order, after the reconnection: each
// connection starts with a fresh client that remembers nothing, so this is
// the one place that keeps them (at least once; a publication whose
// acknowledgement was lost with the connection is sent twice).
//
// Bounded by a number of publications and a number of bytes (topic and
// payload): a publication that does not fit is refused with an error, never
// accepted and lost.
//
// Threads: push and waitHandedOver on the caller's thread, the rest on the
// network thread, waitEmpty on the thread that stops; every member is
// guarded by mutex_.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/result.h"

namespace mp::mqtt {

class Outbox {
public:
    struct Publication {
        std::uint64_t seq;
        std::string topic;
        std::string payload;
        int qos;
    };
    using Ref = std::shared_ptr<const Publication>;

    // Its waits are on `clock`.
    Outbox(std::size_t maxMessages, std::size_t maxBytes, Clock& clock = Clock::steady());

    // Queues a publication and gives its sequence number; an error when a
    // bound would be passed.
    Result<std::uint64_t> push(std::string topic, std::string payload, int qos);
    // Waits at most `bound` until the publication has been handed to the
    // client (or has left, or a connection was lost since it was queued).
    void waitHandedOver(std::uint64_t seq, std::chrono::milliseconds bound);

    // The oldest publication not yet handed to the client on this
    // connection, or none.
    Ref nextUnsent() const;
    // It was handed to the client and travels with this packet id.
    void handedOver(std::uint64_t seq, int mid);
    // The client cannot send it at all (the session logs it): it leaves.
    void remove(std::uint64_t seq);
    // The broker acknowledged the packet id: its publication leaves. False
    // for an id no publication travels with.
    bool acknowledged(int mid);
    // The connection is gone: everything waits to be handed over again.
    void connectionLost();

    // Waits at most `bound` until nothing waits for an acknowledgement.
    bool waitEmpty(std::chrono::milliseconds bound);
    // Empties the outbox and returns what the broker never acknowledged.
    std::vector<Ref> clear();
    std::size_t size() const;

private:
    struct Entry {
        Ref pub;
        int mid = 0;               // 0: not handed to the client on this connection (packet ids are never 0)
        unsigned long losses = 0;  // connections lost before it was queued
    };

    void eraseLocked(const std::deque<Entry>::iterator& it);

    const std::size_t maxMessages_;
    const std::size_t maxBytes_;
    Clock& clock_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;  // an entry was handed over or left, or a connection was lost
    std::deque<Entry> entries_;        // oldest first
    std::size_t bytes_ = 0;
    std::uint64_t nextSeq_ = 1;
    unsigned long losses_ = 0;  // connections lost so far
};

}  // namespace mp::mqtt
