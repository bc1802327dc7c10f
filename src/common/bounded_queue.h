// A bounded FIFO: producers wait while it is full, the consumer waits while
// it is empty. A consumer's wait can also end on a caller's condition
// (a cancellation), after wake() has been called.
#pragma once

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
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

    void push(T value) {
        std::unique_lock lock(mutex_);
        notFull_.wait(lock, [&] { return items_.size() < capacity_; });
        items_.push_back(std::move(value));
        notEmpty_.notify_all();
    }

    bool tryPush(T value) {
        std::lock_guard lock(mutex_);
        if (items_.size() >= capacity_) return false;
        items_.push_back(std::move(value));
        notEmpty_.notify_all();
        return true;
    }

    T pop() {
        std::unique_lock lock(mutex_);
        notEmpty_.wait(lock, [&] { return !items_.empty(); });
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
        notEmpty_.wait(lock, [&] { return !items_.empty() || stop(); });
        if (items_.empty()) return std::nullopt;
        if (onTake) onTake();
        T v = takeLocked();
        if (remaining) *remaining = items_.size();
        return v;
    }

    template <class Rep, class Period>
    std::optional<T> popFor(std::chrono::duration<Rep, Period> bound) {
        std::unique_lock lock(mutex_);
        if (!notEmpty_.wait_for(lock, bound, [&] { return !items_.empty(); })) return std::nullopt;
        return takeLocked();
    }

    // Wakes waiting consumers so they re-check their stop condition.
    void wake() {
        std::lock_guard lock(mutex_);
        notEmpty_.notify_all();
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }
    std::size_t capacity() const { return capacity_; }

private:
    T takeLocked() {
        T v = std::move(items_.front());
        items_.pop_front();
        notFull_.notify_all();
        return v;
    }

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable notFull_;
    std::condition_variable notEmpty_;
    std::deque<T> items_;
};

}  // namespace mp
