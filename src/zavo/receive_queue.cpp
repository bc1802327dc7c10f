/*
 * A FIFO bounded by count and bytes: tryPush never waits, pop waits on the wait list until an item
 * or close arrives, and close hands back what is left.
 */
#include "zavo/receive_queue.h"

#include <algorithm>
#include <iterator>

namespace mp::zavo {

// A bound of 0 becomes 1, so one message at a time still gets through.
ReceiveQueue::ReceiveQueue(loop::Loop& loop, std::size_t maxMessages, std::size_t maxBytes)
    : loop_(loop), maxMessages_(std::max<std::size_t>(maxMessages, 1)), maxBytes_(maxBytes) {}

bool ReceiveQueue::tryPush(Incoming& in) {
    const std::size_t size = in.topic.size() + in.payload.size();
    if (closed_ || items_.size() >= maxMessages_) return false;
    // When bytes_ is above the bound after an oversized message, std::min makes the room 0 instead
    // of letting it wrap: with 100 allowed and 150 held, nothing non-empty fits.
    if (!items_.empty() && size > maxBytes_ - std::min(bytes_, maxBytes_)) return false;
    bytes_ += size;
    items_.push_back(std::move(in));
    changed_.wakeAll();
    return true;
}

loop::Task<std::optional<Incoming>> ReceiveQueue::pop() {
    while (!closed_ && items_.empty()) co_await loop_.wait(changed_);
    if (closed_) co_return std::nullopt;
    Incoming in = std::move(items_.front());
    items_.pop_front();
    bytes_ -= in.topic.size() + in.payload.size();
    co_return in;
}

std::vector<Incoming> ReceiveQueue::close() {
    closed_ = true;
    std::vector<Incoming> left(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
    items_.clear();
    bytes_ = 0;
    // Wakes any pop that is waiting, so it sees closed_ and returns nullopt.
    changed_.wakeAll();
    return left;
}

}  // namespace mp::zavo
