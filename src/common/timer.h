// One timer thread serves every delayed task of the process (request expiry,
// time-outs). Callbacks run on that thread and must be short: they deliver a
// value or wake someone, nothing more. Its time is a Clock: the steady one in
// the program, a manual one in tests (advancing it runs what fell due).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "common/clock.h"

namespace mp {

class TimerService {
public:
    using Id = std::uint64_t;

    explicit TimerService(Clock& clock = Clock::steady()) : clock_(clock) {}
    ~TimerService();
    TimerService(const TimerService&) = delete;
    TimerService& operator=(const TimerService&) = delete;

    // A task that runs once `delay` from now.
    Id schedule(Clock::duration delay, std::function<void()> fn);
    // A task that runs once the clock reaches `due`. A caller that has
    // computed a deadline passes it as it is: re-deriving a delay from it
    // reads the clock twice, and the task then falls due later by whatever
    // time passed in between.
    Id scheduleAt(Clock::time_point due, std::function<void()> fn);
    Clock& clock() const { return clock_; }
    // True if the task was still pending and will not run.
    bool cancel(Id id);
    std::size_t pending() const;

    // The process-wide instance.
    static TimerService& shared();

private:
    void loop();

    Clock& clock_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    struct Task {
        std::function<void()> fn;
        std::multimap<Clock::time_point, Id>::iterator due;  // its entry in queue_
    };
    // The thread sleeps until the first entry of queue_ and is woken only
    // for a deadline earlier than the one it sleeps towards (a cancelled
    // first entry is not worth a wake-up of its own: the thread finds it gone
    // when it wakes, and sleeps on): an idle connection's keep-alive costs
    // the timer thread a wake-up or two per period.
    std::multimap<Clock::time_point, Id> queue_;                // guarded by mutex_
    Clock::time_point sleepsUntil_ = Clock::time_point::min();  // min while awake; guarded by mutex_
    std::map<Id, Task> tasks_;                                  // guarded by mutex_
    Id next_ = 1;                                               // guarded by mutex_
    bool stopping_ = false;                                     // guarded by mutex_
    std::thread thread_;                                        // started by the first schedule
};

}  // namespace mp
