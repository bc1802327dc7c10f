// A bounded FIFO between threads whose producers can give up after a bound.
//
// The transport uses it twice: as its receive queue (the network thread puts,
// the delivery thread takes) and as the type of the named queues that
// receive routed messages. close() wakes everyone; after it, pushes fail and
// pops return nothing (items still inside are dropped).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace mp::zavo {

template <class T>
class Channel {
public:
    // A capacity of 0 is taken as 1: a routed message needs a place to wait.
    explicit Channel(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

    // Waits at most `bound` for room; false if there was none or the channel is closed.
    template <class Rep, class Period>
    bool pushFor(T value, std::chrono::duration<Rep, Period> bound) {
        std::unique_lock lock(mutex_);
        if (!notFull_.wait_for(lock, bound, [&] { return closed_ || items_.size() < capacity_; })) return false;
        if (closed_) return false;
        items_.push_back(std::move(value));
        notEmpty_.notify_one();
        return true;
    }

    bool tryPush(T value) { return pushFor(std::move(value), std::chrono::seconds(0)); }

    // Waits for an item; nothing once the channel is closed.
    std::optional<T> pop() {
        std::unique_lock lock(mutex_);
        notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
        return takeLocked();
    }

    template <class Rep, class Period>
    std::optional<T> popFor(std::chrono::duration<Rep, Period> bound) {
        std::unique_lock lock(mutex_);
        notEmpty_.wait_for(lock, bound, [&] { return closed_ || !items_.empty(); });
        return takeLocked();
    }

    std::optional<T> tryPop() {
        std::lock_guard lock(mutex_);
        return takeLocked();
    }

    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        items_.clear();
        notEmpty_.notify_all();
        notFull_.notify_all();
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }
    std::size_t capacity() const { return capacity_; }

private:
    std::optional<T> takeLocked() {
        if (closed_ || items_.empty()) return std::nullopt;
        std::optional<T> v(std::move(items_.front()));
        items_.pop_front();
        notFull_.notify_one();
        return v;
    }

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable notFull_;
    std::condition_variable notEmpty_;
    std::deque<T> items_;  // guarded by mutex_
    bool closed_ = false;  // guarded by mutex_
};

}  // namespace mp::zavo
