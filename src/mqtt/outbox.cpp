/*
 * Keeps unacknowledged publications in a deque, oldest first, with their byte total and a count of
 * lost connections. push admits by count and bytes and hands out increasing sequence numbers.
 * handedOver marks an entry as sent with its packet id and end offset. acknowledged or remove
 * drops an entry. connectionLost returns every entry to unsent and bumps losses_, which settled
 * compares against.
 */
#include "mqtt/outbox.h"

#include <algorithm>

namespace mp::mqtt {

Outbox::Outbox(std::size_t maxMessages, std::size_t maxBytes)
    : maxMessages_(std::max<std::size_t>(maxMessages, 1)), maxBytes_(maxBytes) {}

Result<std::uint64_t> Outbox::push(std::string topic, std::string payload, int qos) {
    const std::size_t size = topic.size() + payload.size();
    if (entries_.size() >= maxMessages_)
        return {0, error("publish queue full: " + std::to_string(entries_.size()) +
                         " messages wait for the broker's acknowledgement")};
    // The min keeps the subtraction from wrapping below zero. Example: maxBytes 1000, 900 queued,
    // size 200: 200 exceeds the 100 left but not 1000, so the error is "queue full" rather than
    // "too large".
    if (size > maxBytes_ - std::min(bytes_, maxBytes_)) {
        if (size > maxBytes_)
            return {0, error("message of " + std::to_string(size) + " bytes is larger than the publish queue (" +
                             std::to_string(maxBytes_) + " bytes)")};
        return {
            0, error("publish queue full: " + std::to_string(bytes_) + " bytes wait for the broker's acknowledgement")};
    }
    const std::uint64_t seq = nextSeq_++;
    auto pub = std::make_shared<const Publication>(Publication{seq, std::move(topic), std::move(payload), qos});
    // The current losses_ is recorded so that settled can tell whether a connection was lost after
    // this push.
    entries_.push_back({std::move(pub), 0, 0, losses_});
    bytes_ += size;
    return {seq, {}};
}

Outbox::Ref Outbox::nextUnsent() const {
    for (const Entry& e : entries_)
        if (e.mid == 0) return e.pub;
    return nullptr;
}

void Outbox::handedOver(std::uint64_t seq, int mid, std::uint64_t endsAt) {
    for (Entry& e : entries_) {
        if (e.pub->seq != seq) continue;
        e.mid = mid;
        e.endsAt = endsAt;
    }
}

bool Outbox::settled(std::uint64_t seq, std::uint64_t written) const {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.pub->seq == seq; });
    // An entry counts as settled when it has gone, when it was sent and its last byte is written,
    // or when a connection was lost after it was queued.
    return it == entries_.end() || (it->mid != 0 && it->endsAt <= written) || it->losses != losses_;
}

void Outbox::remove(std::uint64_t seq) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.pub->seq == seq; });
    if (it != entries_.end()) erase(it);
}

bool Outbox::acknowledged(int mid) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.mid == mid; });
    // A packet id of 0 marks an unsent entry, so 0 is refused even if the search matched one.
    if (mid == 0 || it == entries_.end()) return false;
    erase(it);
    return true;
}

void Outbox::erase(const std::deque<Entry>::iterator& it) {
    bytes_ -= it->pub->topic.size() + it->pub->payload.size();
    entries_.erase(it);
}

void Outbox::connectionLost() {
    // Resetting every mid puts all entries back in nextUnsent's oldest-first scan for the next
    // connection.
    for (Entry& e : entries_) e.mid = 0;
    ++losses_;
}

std::vector<Outbox::Ref> Outbox::clear() {
    std::vector<Ref> out;
    out.reserve(entries_.size());
    for (Entry& e : entries_) out.push_back(std::move(e.pub));
    entries_.clear();
    bytes_ = 0;
    // losses_ also rises here, so anything checking settled on a cleared publication sees it
    // settled.
    ++losses_;
    return out;
}

}  // namespace mp::mqtt
