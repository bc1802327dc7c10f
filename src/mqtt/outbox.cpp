#include "mqtt/outbox.h"

#include <algorithm>

namespace mp::mqtt {

Outbox::Outbox(std::size_t maxMessages, std::size_t maxBytes, Clock& clock)
    : maxMessages_(std::max<std::size_t>(maxMessages, 1)), maxBytes_(maxBytes), clock_(clock) {}

Result<std::uint64_t> Outbox::push(std::string topic, std::string payload, int qos) {
    const std::size_t size = topic.size() + payload.size();
    std::lock_guard lock(mutex_);
    if (entries_.size() >= maxMessages_)
        return {0, error("publish queue full: " + std::to_string(entries_.size()) +
                         " messages wait for the broker's acknowledgement")};
    if (size > maxBytes_ - std::min(bytes_, maxBytes_)) {
        if (size > maxBytes_)
            return {0, error("message of " + std::to_string(size) + " bytes is larger than the publish queue (" +
                             std::to_string(maxBytes_) + " bytes)")};
        return {
            0, error("publish queue full: " + std::to_string(bytes_) + " bytes wait for the broker's acknowledgement")};
    }
    const std::uint64_t seq = nextSeq_++;
    auto pub = std::make_shared<const Publication>(Publication{seq, std::move(topic), std::move(payload), qos});
    entries_.push_back({std::move(pub), 0, losses_});
    bytes_ += size;
    return {seq, {}};
}

void Outbox::waitHandedOver(std::uint64_t seq, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    // A loss counts from the push, not from this call: one that came in
    // between must end the wait too.
    clock_.waitFor(lock, changed_, bound, [&] {
        auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.pub->seq == seq; });
        return it == entries_.end() || it->mid != 0 || losses_ != it->losses;
    });
}

Outbox::Ref Outbox::nextUnsent() const {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_)
        if (e.mid == 0) return e.pub;
    return nullptr;
}

void Outbox::handedOver(std::uint64_t seq, int mid) {
    std::lock_guard lock(mutex_);
    for (Entry& e : entries_)
        if (e.pub->seq == seq) e.mid = mid;
    changed_.notify_all();
}

void Outbox::remove(std::uint64_t seq) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.pub->seq == seq; });
    if (it != entries_.end()) eraseLocked(it);
}

bool Outbox::acknowledged(int mid) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.mid == mid; });
    if (mid == 0 || it == entries_.end()) return false;
    eraseLocked(it);
    return true;
}

void Outbox::eraseLocked(const std::deque<Entry>::iterator& it) {
    bytes_ -= it->pub->topic.size() + it->pub->payload.size();
    entries_.erase(it);
    changed_.notify_all();
}

void Outbox::connectionLost() {
    std::lock_guard lock(mutex_);
    for (Entry& e : entries_) e.mid = 0;
    ++losses_;
    changed_.notify_all();
}

bool Outbox::waitEmpty(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return clock_.waitFor(lock, changed_, bound, [&] { return entries_.empty(); });
}

std::vector<Outbox::Ref> Outbox::clear() {
    std::lock_guard lock(mutex_);
    std::vector<Ref> out;
    for (Entry& e : entries_) out.push_back(std::move(e.pub));
    entries_.clear();
    bytes_ = 0;
    ++losses_;
    changed_.notify_all();
    return out;
}

std::size_t Outbox::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace mp::mqtt
