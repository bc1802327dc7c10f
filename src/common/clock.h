// The one clock every wait of the process goes through. The program runs on
// the steady clock; tests run on a manual clock they advance, so a test of a
// time-out moves time instead of sleeping with a margin.
//
// A wait is a wait on a condition variable under the caller's own lock: the
// caller's notify wakes it early, and on the manual clock so does every
// advance (a waiter re-checks its own condition and the time, as with any
// condition variable). A thread that waits in poll() instead (the MQTT
// network thread) takes its time-out from the clock and, on the manual
// clock, is signalled at every advance (ClockWatcher).
//
// Threads: any. SteadyClock has no state. ManualClock's time and its lists of
// waiters and watchers are guarded by its own mutex; advance must not be
// called with a waiter's lock held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <utility>

namespace mp {

// A thread that waits in poll() on descriptors of its own (a socket and a
// wake-up event) rather than on a condition variable: it polls with the
// clock's pollTimeout, and a clock whose time moves by hand calls timeMoved
// at every advance instead of letting a time-out run.
class ClockWatcher {
public:
    virtual ~ClockWatcher() = default;
    // Short and never blocking (it signals the watcher's wake-up event).
    virtual void timeMoved() = 0;
};

class Clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual time_point now() const = 0;

    // Blocks on cv (lock held on entry and on return) until it is notified,
    // the clock reaches deadline, or a spurious wake-up. True once the
    // deadline has passed.
    virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline) = 0;

    // Waits until pred() holds or the deadline passes; pred's value at the end.
    template <class Pred>
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline, Pred pred) {
        while (!pred()) {
            if (now() >= deadline) return pred();
            waitUntil(lock, cv, deadline);
        }
        return true;
    }
    template <class Pred>
    bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, duration d, Pred pred) {
        return waitUntil(lock, cv, now() + d, std::move(pred));
    }

    // A plain pause that nothing but the clock ends.
    virtual void sleepFor(duration d);

    // poll()'s time-out, in milliseconds, for a wait until `deadline`:
    // rounded up, so that the wait never ends before the deadline; -1 for
    // time_point::max() (no deadline). A watcher polls between beginPoll and
    // endPoll; a clock moved by hand counts it as waiting meanwhile.
    virtual int pollTimeout(time_point deadline) const = 0;
    virtual void watch(ClockWatcher&) {}
    virtual void unwatch(ClockWatcher&) {}
    virtual void beginPoll(ClockWatcher&) {}
    virtual void endPoll(ClockWatcher&) {}

    // The process's steady clock.
    static Clock& steady();
};

class SteadyClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline) override;
    using Clock::waitUntil;
    int pollTimeout(time_point deadline) const override;
    // A plain sleep: it wakes closer to its end than a timed wait on a
    // condition variable (the upload pauses 10 ms before each block).
    void sleepFor(duration d) override;
};

// Time stands still until a test advances it. Starts at an arbitrary fixed
// point well away from zero, so deadlines computed backwards stay valid.
class ManualClock final : public Clock {
public:
    ManualClock();
    time_point now() const override;
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline) override;
    using Clock::waitUntil;
    // No time-out (0 once the deadline has passed): every advance calls the
    // watchers' timeMoved instead.
    int pollTimeout(time_point deadline) const override;
    void watch(ClockWatcher& w) override;
    void unwatch(ClockWatcher& w) override;
    void beginPoll(ClockWatcher& w) override;
    void endPoll(ClockWatcher& w) override;

    // Moves time on and wakes every waiter, which re-checks its deadline.
    void advance(duration d);
    // Number of threads blocked in waitUntil right now.
    std::size_t waiters() const;
    // Blocks (in real time, at most `bound`) until at least n threads wait on
    // this clock having seen its current time, that is, that went back to
    // waiting (in waitUntil, or a watcher between beginPoll and endPoll)
    // after the last advance: lets a test wait until the code under
    // test has reached its wait (and done what fell due) before it checks or
    // advances again. False if they did not in time: the test then fails on
    // what it checks next, not by a margin of its own.
    bool awaitWaiters(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

private:
    struct Waiter {
        std::condition_variable* cv;
        std::mutex* mutex;
        time_point seen;  // the clock's time when it began to wait
        int busy = 0;     // advances notifying it right now; it stays listed (and alive) until 0
    };
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;  // a waiter came or went, or an advance is done with one
    struct Watched {
        ClockWatcher* watcher;
        bool polling = false;
        time_point seen;  // the clock's time when it began to poll
    };
    std::size_t waitingAtNow() const;  // mutex_ held

    time_point now_;              // guarded by mutex_
    std::list<Waiter> waiters_;   // guarded by mutex_
    std::list<Watched> watched_;  // guarded by mutex_
};

}  // namespace mp
