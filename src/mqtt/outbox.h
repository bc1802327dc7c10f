// Publications the broker has not acknowledged yet, in the order they were
// made.
//
// Publish puts a publication here and the session sends it once connected.
// It leaves only when the broker acknowledges it (QoS 1 and 2; QoS 0 once
// it is sent) or when the outbox is emptied at the end. When the
// connection is lost, everything sent goes back to waiting and is sent
// again, in order, after the reconnection: each connection starts with a
// clean session on the broker, so this is the one place that keeps them (at
// least once; a publication whose acknowledgement was lost with the
// connection is sent twice).
//
// Bounded by a number of publications and a number of bytes (topic and
// payload): a publication that does not fit is refused with an error, never
// accepted and lost.
//
// Pure bookkeeping, no input or output, no waiting. Owner: the session.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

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

    Outbox(std::size_t maxMessages, std::size_t maxBytes);

    // Queues a publication and gives its sequence number; an error when a
    // bound would be passed.
    Result<std::uint64_t> push(std::string topic, std::string payload, int qos);

    // The oldest publication not yet sent on this connection, or none.
    Ref nextUnsent() const;
    // It was sent with this packet id; its packet ends at byte `endsAt` of
    // what the session has queued for the broker since it began.
    void handedOver(std::uint64_t seq, int mid, std::uint64_t endsAt);
    // Whether the publication is out of the publisher's hands: its packet
    // written up to its last byte (`written`: bytes written since the
    // session began), or gone, or a connection lost since it was queued.
    bool settled(std::uint64_t seq, std::uint64_t written) const;
    // It leaves without an acknowledgement (QoS 0, once sent).
    void remove(std::uint64_t seq);
    // The broker acknowledged the packet id: its publication leaves. False
    // for an id no publication travels with.
    bool acknowledged(int mid);
    // The connection is gone: everything waits to be sent again.
    void connectionLost();

    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    // Empties the outbox and returns what the broker never acknowledged.
    std::vector<Ref> clear();

private:
    struct Entry {
        Ref pub;
        int mid = 0;               // 0: not sent on this connection (packet ids are never 0)
        std::uint64_t endsAt = 0;  // where its packet ends in the session's output
        unsigned long losses = 0;  // connections lost before it was queued
    };

    void erase(const std::deque<Entry>::iterator& it);

    const std::size_t maxMessages_;
    const std::size_t maxBytes_;
    std::deque<Entry> entries_;  // oldest first
    std::size_t bytes_ = 0;
    std::uint64_t nextSeq_ = 1;
    unsigned long losses_ = 0;  // connections lost so far
};

}  // namespace mp::mqtt
