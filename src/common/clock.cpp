#include "common/clock.h"

#include <algorithm>
#include <limits>
#include <thread>
#include <vector>

namespace mp {

void Clock::sleepFor(duration d) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    const auto deadline = now() + d;
    while (!waitUntil(lock, cv, deadline)) {}
}

Clock& Clock::steady() {
    static SteadyClock clock;
    return clock;
}

bool SteadyClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline) {
    return cv.wait_until(lock, deadline) == std::cv_status::timeout || now() >= deadline;
}

void SteadyClock::sleepFor(duration d) { std::this_thread::sleep_for(d); }

int SteadyClock::pollTimeout(time_point deadline) const {
    if (deadline == time_point::max()) return -1;
    const auto left = deadline - now();
    if (left <= duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<std::chrono::milliseconds::rep>(ms, std::numeric_limits<int>::max()));
}

ManualClock::ManualClock() : now_(time_point{} + std::chrono::hours(24 * 365)) {}

Clock::time_point ManualClock::now() const {
    std::lock_guard g(mutex_);
    return now_;
}

bool ManualClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline) {
    std::list<Waiter>::iterator self;
    {
        // Reading the time and joining the waiters in one step: an advance
        // either comes before (and is seen here) or finds this waiter listed,
        // and then takes the waiter's lock, which it gets only once the
        // waiter sleeps on cv.
        std::lock_guard g(mutex_);
        if (now_ >= deadline) return true;
        self = waiters_.insert(waiters_.end(), Waiter{&cv, lock.mutex(), now_});
        changed_.notify_all();
    }
    cv.wait(lock);
    // Leaving: an advance may still be about to take this waiter's lock and
    // notify its cv, so the caller's lock is let go until it is done (the
    // caller's cv and mutex may be gone the moment this returns).
    lock.unlock();
    bool passed = false;
    {
        std::unique_lock g(mutex_);
        changed_.wait(g, [&] { return self->busy == 0; });
        waiters_.erase(self);
        passed = now_ >= deadline;
        changed_.notify_all();
    }
    lock.lock();
    return passed;
}

int ManualClock::pollTimeout(time_point deadline) const { return now() >= deadline ? 0 : -1; }

void ManualClock::watch(ClockWatcher& w) {
    std::lock_guard g(mutex_);
    watched_.push_back(Watched{&w, false, {}});
}

void ManualClock::unwatch(ClockWatcher& w) {
    std::lock_guard g(mutex_);
    watched_.remove_if([&](const Watched& x) { return x.watcher == &w; });
    changed_.notify_all();
}

void ManualClock::beginPoll(ClockWatcher& w) {
    std::lock_guard g(mutex_);
    for (Watched& x : watched_)
        if (x.watcher == &w) {
            x.polling = true;
            x.seen = now_;
        }
    changed_.notify_all();
}

void ManualClock::endPoll(ClockWatcher& w) {
    std::lock_guard g(mutex_);
    for (Watched& x : watched_)
        if (x.watcher == &w) x.polling = false;
    changed_.notify_all();
}

void ManualClock::advance(duration d) {
    std::vector<Waiter*> woken;
    {
        std::lock_guard g(mutex_);
        now_ += d;
        changed_.notify_all();
        // Under the clock's lock, so that no watcher is called once unwatched.
        for (Watched& x : watched_) x.watcher->timeMoved();
        for (auto& w : waiters_) {
            ++w.busy;
            woken.push_back(&w);
        }
    }
    for (auto* w : woken) {
        std::lock_guard g(*w->mutex);
        w->cv->notify_all();
    }
    std::lock_guard g(mutex_);
    for (auto* w : woken) --w->busy;
    changed_.notify_all();
}

std::size_t ManualClock::waiters() const {
    std::lock_guard g(mutex_);
    return waiters_.size();
}

std::size_t ManualClock::waitingAtNow() const {
    const auto waiting =
        std::count_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.seen == now_; });
    const auto polling =
        std::count_if(watched_.begin(), watched_.end(), [&](const Watched& x) { return x.polling && x.seen == now_; });
    return static_cast<std::size_t>(waiting + polling);
}

bool ManualClock::awaitWaiters(std::size_t n, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return waitingAtNow() >= n; });
}

}  // namespace mp
