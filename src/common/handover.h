// A hand-over point of capacity 0: the sender waits until a receiver has
// taken the value. Receivers may look without waiting, wait, or wait with a
// bound; senders may wait with a bound too. Bounded waits run on a Clock
// (the steady one unless a test gives a manual one).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "common/clock.h"

namespace mp {

template <class T>
class HandOver {
public:
    explicit HandOver(Clock& clock = Clock::steady()) : clock_(clock) {}

    // Waits until a receiver took the value.
    void send(T value) { (void)sendFor(std::move(value), std::chrono::hours(24 * 365)); }

    // Waits at most `bound`; false (and the value withdrawn) if nobody took it.
    template <class Rep, class Period>
    bool sendFor(T value, std::chrono::duration<Rep, Period> bound) {
        std::unique_lock lock(mutex_);
        senderCv_.wait(lock, [&] { return !pending_.has_value(); });  // one sender at a time
        pending_ = std::move(value);
        const auto ticket = ++offered_;
        receiverCv_.notify_all();
        const bool taken = clock_.waitFor(lock, senderCv_, std::chrono::duration_cast<Clock::duration>(bound),
                                          [&] { return taken_ >= ticket; });
        if (!taken) {
            // Withdrawn, never taken: the offer no longer counts, or the next
            // sender's ticket would run ahead of the takes and a taken value
            // would be reported as not taken.
            pending_.reset();
            --offered_;
            senderCv_.notify_all();
        }
        return taken;
    }

    std::optional<T> tryReceive() {
        std::lock_guard lock(mutex_);
        return takeLocked();
    }

    T receive() {
        std::unique_lock lock(mutex_);
        receiverCv_.wait(lock, [&] { return pending_.has_value(); });
        return *takeLocked();
    }

    template <class Rep, class Period>
    std::optional<T> receiveFor(std::chrono::duration<Rep, Period> bound) {
        std::unique_lock lock(mutex_);
        if (!clock_.waitFor(lock, receiverCv_, std::chrono::duration_cast<Clock::duration>(bound),
                            [&] { return pending_.has_value(); }))
            return std::nullopt;
        return takeLocked();
    }

private:
    std::optional<T> takeLocked() {
        if (!pending_) return std::nullopt;
        std::optional<T> v = std::move(pending_);
        pending_.reset();
        ++taken_;
        senderCv_.notify_all();
        return v;
    }

    Clock& clock_;
    std::mutex mutex_;
    std::condition_variable senderCv_;
    std::condition_variable receiverCv_;
    std::optional<T> pending_;
    unsigned long offered_ = 0;
    unsigned long taken_ = 0;
};

}  // namespace mp
