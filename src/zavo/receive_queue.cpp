#include "zavo/receive_queue.h"

#include <algorithm>

namespace mp::zavo {

ReceiveQueue::ReceiveQueue(std::size_t maxMessages, std::size_t maxBytes)
    : maxMessages_(std::max<std::size_t>(maxMessages, 1)), maxBytes_(maxBytes) {}

bool ReceiveQueue::tryPush(Incoming& in) {
    const std::size_t size = in.topic.size() + in.payload.size();
    std::lock_guard lock(mutex_);
    if (closed_ || items_.size() >= maxMessages_) return false;
    if (!items_.empty() && size > maxBytes_ - std::min(bytes_, maxBytes_)) return false;
    bytes_ += size;
    items_.push_back(std::move(in));
    notEmpty_.notify_one();
    return true;
}

std::optional<Incoming> ReceiveQueue::pop() {
    std::unique_lock lock(mutex_);
    notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (closed_) return std::nullopt;
    Incoming in = std::move(items_.front());
    items_.pop_front();
    bytes_ -= in.topic.size() + in.payload.size();
    return in;
}

std::vector<Incoming> ReceiveQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    std::vector<Incoming> left(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
    items_.clear();
    bytes_ = 0;
    notEmpty_.notify_all();
    return left;
}

}  // namespace mp::zavo
