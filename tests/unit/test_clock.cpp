#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/clock.h"
#include "common/timer.h"

using namespace std::chrono_literals;

namespace {

// A waiter on the manual clock wakes only when time reaches its deadline,
// however long it waits in real time, and a notify still wakes it early.
TEST(ManualClock, WaitEndsWhenTimeReachesTheDeadlineAndNotBefore) {
    mp::ManualClock clock;
    std::mutex m;
    std::condition_variable cv;
    bool flag = false;
    const auto deadline = clock.now() + 10s;
    auto waited = std::async(std::launch::async, [&] {
        std::unique_lock lock(m);
        return clock.waitUntil(lock, cv, deadline, [&] { return flag; });
    });
    ASSERT_TRUE(clock.awaitWaiters(1));
    clock.advance(9s);
    ASSERT_TRUE(clock.awaitWaiters(1));  // woke, saw 9 s, waits again
    EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout);
    clock.advance(1s);
    EXPECT_FALSE(waited.get());  // deadline passed, condition never held
    EXPECT_EQ(clock.waiters(), 0u);

    auto notified = std::async(std::launch::async, [&] {
        std::unique_lock lock(m);
        return clock.waitFor(lock, cv, 1h, [&] { return flag; });
    });
    ASSERT_TRUE(clock.awaitWaiters(1));
    {
        std::lock_guard g(m);
        flag = true;
    }
    cv.notify_all();
    EXPECT_TRUE(notified.get());
}

// A thread that waits in poll() on an event of its own: the manual clock
// gives it no time-out (0 once its deadline has passed), signals it at every
// advance, and counts it as a waiter only while it polls having seen the
// current time; once unwatched it is never called again.
TEST(ManualClock, PollingWatcherIsSignalledAtEveryAdvanceAndCountedWhilePolling) {
    struct Counting final : mp::ClockWatcher {
        void timeMoved() override { ++moved; }
        std::atomic<int> moved{0};
    } watcher;
    mp::ManualClock clock;
    const auto deadline = clock.now() + 5s;
    EXPECT_EQ(clock.pollTimeout(deadline), -1);
    EXPECT_EQ(clock.pollTimeout(mp::Clock::time_point::max()), -1);
    clock.watch(watcher);
    clock.beginPoll(watcher);
    EXPECT_TRUE(clock.awaitWaiters(1, 0ms));
    clock.advance(5s);
    EXPECT_EQ(watcher.moved, 1);
    EXPECT_FALSE(clock.awaitWaiters(1, 0ms)) << "it has not seen the new time yet";
    EXPECT_EQ(clock.pollTimeout(deadline), 0);
    clock.endPoll(watcher);
    clock.beginPoll(watcher);
    EXPECT_TRUE(clock.awaitWaiters(1, 0ms));
    clock.endPoll(watcher);
    EXPECT_FALSE(clock.awaitWaiters(1, 0ms)) << "not polling";
    clock.unwatch(watcher);
    clock.advance(1s);
    EXPECT_EQ(watcher.moved, 1);
}

// The steady clock's poll time-out: none without a deadline, none left once
// it has passed, and never shorter than what is left.
TEST(SteadyClock, PollTimeoutIsRoundedUp) {
    mp::SteadyClock clock;
    EXPECT_EQ(clock.pollTimeout(mp::Clock::time_point::max()), -1);
    EXPECT_EQ(clock.pollTimeout(clock.now() - 1ms), 0);
    const auto deadline = clock.now() + 1h + 500us;
    const int timeout = clock.pollTimeout(deadline);
    const auto left = deadline - clock.now();
    EXPECT_GE(std::chrono::milliseconds(timeout), left);
    EXPECT_LE(std::chrono::milliseconds(timeout), 1h + 1ms);
}

// Many short-lived waiters and advances at once: a waiter's lock and cv may
// be gone as soon as its wait returns (TSan and ASan check this one).
TEST(ManualClock, WaitersComeAndGoWhileTimeAdvances) {
    mp::ManualClock clock;
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        while (!stop) clock.advance(1ms);
    });
    std::vector<std::thread> sleepers;
    for (int i = 0; i < 4; ++i)
        sleepers.emplace_back([&] {
            for (int n = 0; n < 200; ++n) clock.sleepFor(1ms);
        });
    for (auto& t : sleepers) t.join();
    stop = true;
    ticker.join();
    EXPECT_EQ(clock.waiters(), 0u);
}

TEST(TimerService, RunsTasksInTheOrderTheyFallDueOnTheManualClock) {
    mp::ManualClock clock;
    mp::TimerService timers(clock);
    std::mutex m;
    std::vector<int> ran;
    std::promise<void> last;
    timers.schedule(3s, [&] {
        std::lock_guard g(m);
        ran.push_back(3);
        last.set_value();
    });
    const auto cancelled = timers.schedule(2s, [&] { ran.push_back(99); });
    timers.schedule(1s, [&] {
        std::lock_guard g(m);
        ran.push_back(1);
    });
    EXPECT_TRUE(timers.cancel(cancelled));
    ASSERT_TRUE(clock.awaitWaiters(1));
    clock.advance(2s);
    ASSERT_TRUE(clock.awaitWaiters(1));  // the 1 s task ran, the 3 s one waits
    {
        std::lock_guard g(m);
        EXPECT_EQ(ran, std::vector<int>{1});
    }
    EXPECT_EQ(timers.pending(), 1u);
    clock.advance(1s);
    last.get_future().wait();
    std::lock_guard g(m);
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
}

// A deadline computed before the clock moved on stays the deadline: the
// task falls due at it, not at the same delay counted from the scheduling.
// A deadline already passed runs at once.
TEST(TimerService, ATaskScheduledAtADeadlineFallsDueAtItWhenTheClockMovedMeanwhile) {
    mp::ManualClock clock;
    mp::TimerService timers(clock);
    std::promise<void> onTime, late;
    auto ranOnTime = onTime.get_future();
    const auto deadline = clock.now() + 10s;
    clock.advance(4s);  // time passes between computing the deadline and scheduling it
    timers.scheduleAt(deadline, [&] { onTime.set_value(); });
    timers.scheduleAt(clock.now() - 1s, [&] { late.set_value(); });
    ASSERT_EQ(late.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(clock.awaitWaiters(1));
    clock.advance(6s - 1ms);
    ASSERT_TRUE(clock.awaitWaiters(1));
    EXPECT_EQ(ranOnTime.wait_for(0s), std::future_status::timeout) << "ran before its deadline";
    clock.advance(1ms);
    EXPECT_EQ(ranOnTime.wait_for(10s), std::future_status::ready) << "the task fell due later than its deadline";
    EXPECT_EQ(timers.pending(), 0u);
}

}  // namespace

namespace {

// The timer thread sleeps towards its first deadline and is woken only for
// an earlier one: a task due now, scheduled while it sleeps towards an hour
// from now, still runs at once (without that wake-up this test would hang
// until CTest's time-out).
TEST(TimerService, AnEarlierDeadlineWakesTheThreadSleepingTowardsALaterOne) {
    mp::TimerService timers;  // the steady clock
    std::promise<void> ran;
    const auto later = timers.schedule(std::chrono::hours(1), [] {});
    const auto cancelled = timers.schedule(std::chrono::minutes(30), [] {});
    EXPECT_TRUE(timers.cancel(cancelled));
    EXPECT_FALSE(timers.cancel(cancelled));
    std::this_thread::yield();
    timers.schedule(0s, [&] { ran.set_value(); });
    ran.get_future().wait();
    EXPECT_EQ(timers.pending(), 1u);
    EXPECT_TRUE(timers.cancel(later));
    EXPECT_EQ(timers.pending(), 0u);
}

}  // namespace

namespace {

// A thread that pauses again and again on the manual clock is woken by
// every advance that reaches its deadline, each time (a lost wake-up would
// leave it waiting here until CTest's time-out).
TEST(ManualClock, EveryAdvanceThatReachesADeadlineWakesTheSleeper) {
    mp::ManualClock clock;
    std::atomic<int> woke{0};
    constexpr int kRounds = 500;
    std::thread sleeper([&] {
        for (int i = 0; i < kRounds; ++i) {
            clock.sleepFor(300ms);
            ++woke;
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_TRUE(clock.awaitWaiters(1));
        EXPECT_EQ(woke.load(), i);
        clock.advance(299ms);
        ASSERT_TRUE(clock.awaitWaiters(1));  // woke, saw 299 ms, sleeps on
        EXPECT_EQ(woke.load(), i);
        clock.advance(1ms);
    }
    sleeper.join();
    EXPECT_EQ(woke.load(), kRounds);
}

}  // namespace
