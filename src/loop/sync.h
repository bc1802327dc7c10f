// How tasks on one loop hand things to each other, each wait on the loop's
// clock and with a deadline where one is given (kNever: none):
// - Event: a flag that tasks wait for;
// - Slot<T>: one value, the first one delivered (a request's response or
//   its time-out); later deliveries are ignored;
// - Channel<T>: a bounded FIFO; a push waits while it is full, a pop while
//   it is empty; close() ends it;
// - HandOver<T>: a hand-over point of capacity 0: the sender waits until a
//   receiver has taken the value, or withdraws it at its deadline.
// No locks: everything runs on the loop's thread. Parameters of the waiting
// operations are taken by value (they are tasks, see task.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "loop/loop.h"

namespace mp::loop {

class Event {
public:
    explicit Event(Loop& loop) : loop_(loop) {}

    void set() {
        set_ = true;
        waiters_.wakeAll();
    }
    void reset() { set_ = false; }
    bool isSet() const { return set_; }

    // True once the event is set, false when the deadline came first.
    Task<bool> wait(TimePoint deadline = kNever) {
        while (!set_) {
            const bool woken = co_await loop_.wait(waiters_, deadline);
            if (!woken) co_return set_;
        }
        co_return true;
    }

private:
    Loop& loop_;
    bool set_ = false;
    WaitList waiters_;
};

template <class T>
class Slot {
public:
    explicit Slot(Loop& loop) : loop_(loop) {}

    // Keeps the first value; false (and v dropped) when one was delivered before.
    bool deliver(T v) {
        if (delivered_) return false;
        delivered_ = true;
        value_.emplace(std::move(v));
        waiters_.wakeAll();
        return true;
    }
    bool delivered() const { return delivered_; }

    // The value once delivered (taken out of the slot), nothing when the
    // deadline came first.
    Task<std::optional<T>> take(TimePoint deadline = kNever) {
        while (!value_) {
            const bool woken = co_await loop_.wait(waiters_, deadline);
            if (!woken) break;
        }
        std::optional<T> v = std::move(value_);
        value_.reset();
        co_return v;
    }

private:
    Loop& loop_;
    bool delivered_ = false;
    std::optional<T> value_;
    WaitList waiters_;
};

template <class T>
class Channel {
public:
    // A capacity of 0 is taken as 1: an item needs a place to wait.
    Channel(Loop& loop, std::size_t capacity) : loop_(loop), capacity_(std::max<std::size_t>(capacity, 1)) {}

    bool tryPush(T v) {
        if (closed_ || items_.size() >= capacity_) return false;
        items_.push_back(std::move(v));
        changed_.wakeAll();
        return true;
    }
    // Waits for room until the deadline; false when there was none, or the
    // channel is closed.
    Task<bool> push(T v, TimePoint deadline = kNever) {
        while (!closed_ && items_.size() >= capacity_) {
            const bool woken = co_await loop_.wait(changed_, deadline);
            if (!woken) break;
        }
        // The analyzer takes the coroutine's own copy of the parameter for a
        // move of it: v is moved once, here.
        co_return tryPush(std::move(v));  // NOLINT(clang-analyzer-cplusplus.Move)
    }

    std::optional<T> tryPop() {
        if (items_.empty()) return std::nullopt;
        std::optional<T> v(std::move(items_.front()));
        items_.pop_front();
        changed_.wakeAll();
        return v;
    }
    // Waits for an item until the deadline; nothing then, or once closed.
    Task<std::optional<T>> pop(TimePoint deadline = kNever) {
        while (!closed_ && items_.empty()) {
            const bool woken = co_await loop_.wait(changed_, deadline);
            if (!woken) break;
        }
        if (closed_) co_return std::nullopt;
        co_return tryPop();
    }
    // Wakes the tasks waiting in pop() or push() so that they look again
    // (at a condition of their own, for instance).
    void wake() { changed_.wakeAll(); }

    // Ends the channel: waiting tasks return, later pushes fail, the items
    // inside are dropped.
    void close() {
        closed_ = true;
        items_.clear();
        changed_.wakeAll();
    }
    bool closed() const { return closed_; }
    std::size_t size() const { return items_.size(); }
    std::size_t capacity() const { return capacity_; }

private:
    Loop& loop_;
    const std::size_t capacity_;
    std::deque<T> items_;
    bool closed_ = false;
    WaitList changed_;
};

template <class T>
class HandOver {
public:
    explicit HandOver(Loop& loop) : loop_(loop) {}

    // Offers v and waits until a receiver has taken it: true. At the
    // deadline the value is withdrawn, untaken: false. One sender at a time;
    // a second waits for the first (within its own deadline).
    Task<bool> send(T v, TimePoint deadline = kNever) {
        while (pending_) {
            const bool woken = co_await loop_.wait(changed_, deadline);
            if (!woken) co_return false;
        }
        pending_.emplace(std::move(v));
        const unsigned long ticket = ++offered_;
        changed_.wakeAll();
        while (taken_ < ticket) {
            const bool woken = co_await loop_.wait(changed_, deadline);
            if (woken) continue;
            if (taken_ >= ticket) break;
            // Withdrawn: the offer no longer counts, or the next sender's
            // ticket would run ahead of the takes.
            pending_.reset();
            --offered_;
            changed_.wakeAll();
            co_return false;
        }
        co_return true;
    }

    std::optional<T> tryReceive() {
        if (!pending_) return std::nullopt;
        std::optional<T> v = std::move(pending_);
        pending_.reset();
        ++taken_;
        changed_.wakeAll();
        return v;
    }
    // Waits for an offer until the deadline and takes it.
    Task<std::optional<T>> receive(TimePoint deadline = kNever) {
        while (!pending_) {
            const bool woken = co_await loop_.wait(changed_, deadline);
            if (!woken) break;
        }
        co_return tryReceive();
    }

private:
    Loop& loop_;
    std::optional<T> pending_;
    unsigned long offered_ = 0;
    unsigned long taken_ = 0;
    WaitList changed_;
};

}  // namespace mp::loop
