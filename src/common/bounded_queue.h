// The one bounded FIFO between threads. Producers wait while it is full
// (push), for at most a bound (pushFor) or not at all (tryPush); consumers
// wait while it is empty, for at most a bound, or until their own stop
// condition holds (after wake()). close() ends it: everything waiting is
// woken, later pushes fail and pops return nothing (items inside are dropped).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace mp {

template <class T>
class BoundedQueue {
public:
    // A capacity of 0 is taken as 1: an item needs a place to wait.
    explicit BoundedQueue(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

    bool push(T value) {
        std::unique_lock lock(mutex_);
        notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
        return putLocked(std::move(value));
    }

    // Waits at most `bound` for room; false if there was none or the queue is closed.
    template <class Rep, class Period>
    bool pushFor(T value, std::chrono::duration<Rep, Period> bound) {
        std::unique_lock lock(mutex_);
        if (!notFull_.wait_for(lock, bound, [&] { return closed_ || items_.size() < capacity_; })) return false;
        return putLocked(std::move(value));
    }

    bool tryPush(T value) {
        std::lock_guard lock(mutex_);
        if (items_.size() >= capacity_) return false;
        return putLocked(std::move(value));
    }

    // Waits for an item; nothing once the queue is closed.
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

    // Waits for an item or until stop() is true; stop is checked on every wake.
    // With both ready, the item is taken. remaining (if given) gets the number
    // of items still waiting after the take, read in the same step; onTake (if
    // given) runs under the queue's lock just before the item leaves it, so
    // an observer never sees the item neither queued nor taken.
    std::optional<T> popUnless(const std::function<bool()>& stop, std::size_t* remaining = nullptr,
                               const std::function<void()>& onTake = {}) {
        std::unique_lock lock(mutex_);
        notEmpty_.wait(lock, [&] { return closed_ || !items_.empty() || stop(); });
        if (closed_ || items_.empty()) return std::nullopt;
        if (onTake) onTake();
        auto v = takeLocked();
        if (remaining) *remaining = items_.size();
        return v;
    }

    // Wakes waiting consumers so they re-check their stop condition.
    void wake() {
        std::lock_guard lock(mutex_);
        notEmpty_.notify_all();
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
    bool putLocked(T value) {
        if (closed_) return false;
        items_.push_back(std::move(value));
        notEmpty_.notify_one();
        return true;
    }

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

}  // namespace mp
