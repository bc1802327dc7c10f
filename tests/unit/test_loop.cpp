// The event loop, its tasks and hand-over points, on a virtual clock: every
// time checked here is exact, and no test waits in real time but one that
// checks the steady clock's own wait.
#include "loop/loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "loop/sync.h"

namespace mp::loop {
namespace {

using namespace std::chrono_literals;

// Members are constructed in declaration order, so the clock exists before the descriptor poller
// and the loop that hold it, and the poller exists before the loop that uses it; reordering these
// fields would hand them unconstructed objects.
struct VirtualLoop {
    VirtualClock clock;
    SystemDescriptors fds{clock};
    Loop loop{clock, fds};
    // Virtual time advanced since the clock was made; because the clock jumps straight to the next
    // deadline, tests compare it with exact durations.
    Duration elapsed() const { return clock.elapsed(); }
};

// The name is taken by value so it lives in the coroutine frame, while the log is held by
// reference and must outlive the task; the log's order therefore records the order of wake-ups.
Task<void> sleeper(Loop& loop, Duration d, std::vector<std::string>& log, std::string name) {
    co_await loop.sleepFor(d);
    log.push_back(name);
}

TEST(Loop, TasksWakeInDeadlineOrderAndTiesInTheOrderTheyBeganToWait) {
    VirtualLoop v;
    std::vector<std::string> log;
    // Four sleepers are detached before the loop runs, and the two 2 s ones are detached b1 before
    // b2, which is the tie order the test expects.
    v.loop.detach(sleeper(v.loop, 3s, log, "c"));
    v.loop.detach(sleeper(v.loop, 1s, log, "a"));
    v.loop.detach(sleeper(v.loop, 2s, log, "b1"));
    v.loop.detach(sleeper(v.loop, 2s, log, "b2"));
    // run drives every task until the given one ends; the detached sleepers end at 1, 2, 2 and 3
    // s, long before "main" at 90 s.
    v.loop.run(sleeper(v.loop, 90s, log, "main"));
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b1", "b2", "c", "main"}));
    EXPECT_EQ(v.elapsed(), 90s);
    // Every detached task has finished by the time run returns, so none is left counted.
    EXPECT_EQ(v.loop.tasks(), 0u);
}

Task<int> answerAfter(Loop& loop, Duration d, int value) {
    co_await loop.sleepFor(d);
    co_return value;
}

// The two inner tasks are awaited one after the other, not side by side.
Task<int> sumOfTwo(Loop& loop) {
    const int a = co_await answerAfter(loop, 1s, 40);
    const int b = co_await answerAfter(loop, 2s, 2);
    co_return a + b;
}

TEST(Loop, AwaitedTasksRunInTurnAndGiveTheirValues) {
    VirtualLoop v;
    // 40 + 2 gives 42, and the sleeps add up to 1 s + 2 s = 3 s rather than the 2 s of the longer
    // one.
    EXPECT_EQ(v.loop.run(sumOfTwo(v.loop)), 42);
    EXPECT_EQ(v.elapsed(), 3s);
}

TEST(Loop, CancelledTaskLeavesNothingBehind) {
    VirtualLoop v;
    std::vector<std::string> log;
    // spawn returns a handle that keeps the task alive; the hour-long sleep keeps it running
    // through the following 10 s.
    Spawned forever = v.loop.spawn(sleeper(v.loop, 1h, log, "late"));
    // The clock advances 10 s, which is far short of the task's deadline.
    v.loop.runFor(10s);
    EXPECT_TRUE(forever.running());
    forever.cancel();
    EXPECT_FALSE(forever.running());
    EXPECT_EQ(v.loop.tasks(), 0u);
    // Its deadline is gone with it: the loop now has nothing to wait for
    // but what runs next.
    v.loop.run(sleeper(v.loop, 1s, log, "next"));
    EXPECT_EQ(log, (std::vector<std::string>{"next"}));
    // 10 s from runFor plus the 1 s sleep; "late" is absent because the cancelled sleeper never
    // resumed.
    EXPECT_EQ(v.elapsed(), 11s);
}

TEST(Loop, ASpawnedTaskEndsWhenItsHandleGoesAndJoinWaitsForTheEnd) {
    VirtualLoop v;
    std::vector<std::string> log;
    { Spawned dropped = v.loop.spawn(sleeper(v.loop, 1s, log, "dropped")); }
    // The handle in the block above was destroyed at its closing brace, ending that task before
    // its 1 s sleep was over, so "dropped" never reaches the log.
    Spawned kept = v.loop.spawn(sleeper(v.loop, 5s, log, "kept"));
    // The joiner holds the handle by reference, so kept must outlive it, which it does in the
    // test's scope.
    auto joiner = [](Spawned& s, std::vector<std::string>& out) -> Task<void> {
        co_await s.join();
        out.push_back("joined");
    };
    // join resumes only after kept's 5 s sleep ends, so "kept" is logged before "joined" and the
    // clock stands at 5 s.
    v.loop.run(joiner(kept, log));
    EXPECT_EQ(log, (std::vector<std::string>{"kept", "joined"}));
    EXPECT_EQ(v.elapsed(), 5s);
}

struct SocketPair {
    int fd[2] = {-1, -1};
    // A connected, non-blocking Unix stream pair: a byte written on fd[1] makes fd[0] readable,
    // with no network involved.
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd), 0); }
    ~SocketPair() {
        ::close(fd[0]);
        ::close(fd[1]);
    }
};

// Yields the poll event bits when the descriptor becomes ready, or 0 when the deadline d from now
// passes first.
Task<short> readableWithin(Loop& loop, int fd, Duration d) {
    co_return co_await loop.ready(fd, POLLIN, loop.now() + d);
}

TEST(Loop, DescriptorWaitEndsWithTheDescriptorOrAtItsDeadline) {
    VirtualLoop v;
    SocketPair sp;
    // Nothing is ever written, so the wait ends at its 3 s deadline with no events.
    EXPECT_EQ(v.loop.run(readableWithin(v.loop, sp.fd[0], 3s)), 0);
    EXPECT_EQ(v.elapsed(), 3s);

    // A task on the same loop writes after 1 s: the wait ends then.
    auto writer = [](Loop& loop, int fd) -> Task<void> {
        co_await loop.sleepFor(1s);
        EXPECT_EQ(::write(fd, "x", 1), 1);
    };
    v.loop.detach(writer(v.loop, sp.fd[1]));
    // The writer's byte arrives 1 s into this run, so the wait ends with POLLIN at 3 s + 1 s = 4 s
    // in all, well before its own 3 s deadline.
    EXPECT_TRUE(v.loop.run(readableWithin(v.loop, sp.fd[0], 3s)) & POLLIN);
    EXPECT_EQ(v.elapsed(), 4s);
}

Task<short> readableUnlessWoken(Loop& loop, int fd, WaitList& wakers, Duration d) {
    co_return co_await loop.ready(fd, POLLIN, wakers, loop.now() + d);
}

// The owner of a descriptor ends a wait on it through its wait list: at once,
// with no events; the descriptor's own readiness and the deadline still end
// it as before, and the woken wait leaves no registration behind.
TEST(Loop, DescriptorWaitAlsoEndsWhenItsWaitListIsWoken) {
    VirtualLoop v;
    SocketPair sp;
    WaitList closing;
    auto waker = [](Loop& loop, WaitList& list) -> Task<void> {
        co_await loop.sleepFor(2s);
        list.wakeAll();
    };
    v.loop.detach(waker(v.loop, closing));
    // wakeAll at 2 s ends the wait with 0 events, although the 10 s deadline is still far off.
    EXPECT_EQ(v.loop.run(readableUnlessWoken(v.loop, sp.fd[0], closing, 10s)), 0);
    EXPECT_EQ(v.elapsed(), 2s);
    // The woken wait removed itself from the list.
    EXPECT_TRUE(closing.empty());

    // The byte is written before the wait begins, so the wait finds the descriptor ready at once
    // and no time passes.
    ASSERT_EQ(::write(sp.fd[1], "x", 1), 1);
    EXPECT_TRUE(v.loop.run(readableUnlessWoken(v.loop, sp.fd[0], closing, 10s)) & POLLIN);
    EXPECT_TRUE(closing.empty());
    // Reading the byte back makes the descriptor unreadable again; without this, the next wait
    // would end at once with POLLIN.
    char c = 0;
    ASSERT_EQ(::read(sp.fd[0], &c, 1), 1);
    EXPECT_EQ(v.loop.run(readableUnlessWoken(v.loop, sp.fd[0], closing, 3s)), 0);
    // 2 s from the woken wait, 0 s from the ready one and 3 s from the deadline give 5 s.
    EXPECT_EQ(v.elapsed(), 5s);
    EXPECT_TRUE(closing.empty());
}

// A test on a virtual clock acts, then lets the loop run what that made
// ready: a byte written now is read now, without a moment passing.
TEST(Loop, RunReadyAlsoRunsWhatADescriptorMadeReady) {
    VirtualLoop v;
    SocketPair sp;
    std::vector<std::string> log;
    auto reader = [](Loop& loop, int fd, std::vector<std::string>& out) -> Task<void> {
        for (;;) {
            // Each wait ends with POLLIN when a byte is there, or with 0 after an hour, which ends
            // the loop.
            const short ev = co_await loop.ready(fd, POLLIN, loop.now() + 1h);
            if (!ev) break;
            char c = 0;
            EXPECT_EQ(::read(fd, &c, 1), 1);
            out.push_back(std::string(1, c) + " at " + std::to_string(loop.now().time_since_epoch() / 1s));
        }
    };
    v.loop.detach(reader(v.loop, sp.fd[0], log));
    v.loop.runFor(5s);
    EXPECT_EQ(::write(sp.fd[1], "a", 1), 1);
    // Only what is already ready runs; the clock stays at 5 s, so the byte is logged at that time.
    v.loop.runReady();
    // The clock starts at kStart and not at the epoch, so the expected seconds are kStart plus the
    // 5 s of runFor.
    const auto at = std::to_string((VirtualClock::kStart + 5s).time_since_epoch() / 1s);
    EXPECT_EQ(log, std::vector<std::string>{"a at " + at});
    EXPECT_EQ(v.elapsed(), 5s);
    EXPECT_EQ(::write(sp.fd[1], "b", 1), 1);
    // A deadline equal to now lets readiness be handled without the clock moving, so "b" is read
    // while the clock is still at 5 s.
    v.loop.runUntil(v.loop.now());
    EXPECT_EQ(log.size(), 2u);
    EXPECT_EQ(v.elapsed(), 5s);
}

TEST(Loop, TimerRunsItsCallbackAtItsTimeUnlessCancelled) {
    VirtualLoop v;
    std::vector<std::string> log;
    Timer kept(v.loop), cancelled(v.loop);
    kept.start(v.loop.now() + 2s, [&] { log.push_back("kept at " + std::to_string(v.elapsed() / 1s)); });
    cancelled.start(v.loop.now() + 1s, [&] { log.push_back("cancelled"); });
    // Cancelling before the loop runs means its 1 s callback never fires.
    cancelled.cancel();
    v.loop.runFor(10s);
    EXPECT_EQ(log, (std::vector<std::string>{"kept at 2"}));
    // Once its callback has run, the timer is no longer pending.
    EXPECT_FALSE(kept.pending());
}

TEST(Loop, ChooserPicksAmongReadyTasks) {
    VirtualLoop v;
    std::vector<std::string> log;
    // The chooser is given the number of ready tasks and returns the index to run; n - 1 takes the
    // last of them, so with n = 3 "c" runs first.
    v.loop.setChooser([](std::size_t n) { return n - 1; });  // the newest first
    for (const char* name : {"a", "b", "c"}) v.loop.detach(sleeper(v.loop, 0s, log, name));
    v.loop.runReady();
    EXPECT_EQ(log, (std::vector<std::string>{"c", "b", "a"}));
}

TEST(LoopDeathTest, AWaitThatCanNeverEndIsAFaultNotAHang) {
    // The Event is never set, and no other task or deadline exists that could set it.
    auto forever = [](Event& e) -> Task<void> { (void)co_await e.wait(); };
    // EXPECT_DEATH runs the block in a child process and expects the loop to abort with this text
    // instead of blocking.
    EXPECT_DEATH(
        {
            VirtualLoop v;
            Event never(v.loop);
            v.loop.run(forever(never));
        },
        "can never happen");
}

TEST(Sync, SlotKeepsTheFirstDeliveryAndTakeEndsAtItsDeadline) {
    VirtualLoop v;
    Slot<int> slot(v.loop);
    auto take = [](Slot<int>& s, TimePoint d) -> Task<std::optional<int>> { co_return co_await s.take(d); };
    // Nothing has been delivered, so take returns nullopt at its 5 s deadline.
    EXPECT_EQ(v.loop.run(take(slot, v.loop.now() + 5s)), std::nullopt);
    EXPECT_EQ(v.elapsed(), 5s);
    EXPECT_TRUE(slot.deliver(1));
    // Only the first delivery is kept; the second is refused and the later take gets 1 at once,
    // even with kNever as its deadline.
    EXPECT_FALSE(slot.deliver(2));
    EXPECT_EQ(v.loop.run(take(slot, kNever)), 1);
}

TEST(Sync, ChannelPushWaitsForRoomAndPopForAnItem) {
    VirtualLoop v;
    // With a capacity of 2, the producer's third push has to wait until the consumer pops.
    Channel<int> ch(v.loop, 2);
    std::vector<std::string> log;
    auto producer = [](Loop& loop, Channel<int>& c, std::vector<std::string>& out) -> Task<void> {
        for (int i = 1; i <= 4; ++i) {
            const bool pushed = co_await c.push(i);
            EXPECT_TRUE(pushed);
            out.push_back("pushed " + std::to_string(i) + " at " + std::to_string(loop.now().time_since_epoch() / 1s));
        }
    };
    auto consumer = [](Loop& loop, Channel<int>& c, std::vector<std::string>& out) -> Task<void> {
        co_await loop.sleepFor(10s);
        for (;;) {
            // Each pop waits at most 1 s, so a channel left empty for a second ends the consumer.
            auto item = co_await c.pop(loop.now() + 1s);
            if (!item) break;
            out.push_back("popped " + std::to_string(*item));
        }
    };
    // Seconds since the epoch at the start, because the virtual clock does not start at zero.
    const auto start = v.loop.now().time_since_epoch() / 1s;
    v.loop.detach(producer(v.loop, ch, log));
    v.loop.run(consumer(v.loop, ch, log));
    const auto at = [&](int s) { return std::to_string(start + s); };
    // The producer fills the channel and waits; the consumer, once awake,
    // takes what is there without waiting, and the producer then fills it again.
    EXPECT_EQ(log,
              (std::vector<std::string>{"pushed 1 at " + at(0), "pushed 2 at " + at(0), "popped 1", "popped 2",
                                        "pushed 3 at " + at(10), "pushed 4 at " + at(10), "popped 3", "popped 4"}));
    EXPECT_EQ(v.elapsed(), 11s);  // the last pop waited its second for nothing
}

TEST(Sync, ChannelCloseEndsWaitsAndRefusesPushes) {
    VirtualLoop v;
    Channel<int> ch(v.loop, 1);
    auto popper = [](Channel<int>& c) -> Task<std::optional<int>> { co_return co_await c.pop(); };
    auto closer = [](Loop& loop, Channel<int>& c) -> Task<void> {
        co_await loop.sleepFor(1s);
        c.close();
    };
    v.loop.detach(closer(v.loop, ch));
    // The pop is waiting on an empty channel when close runs at 1 s, and it ends with nullopt.
    EXPECT_EQ(v.loop.run(popper(ch)), std::nullopt);
    // Once the channel is closed, a push is refused even though there is room for it.
    EXPECT_FALSE(ch.tryPush(1));
}

TEST(Sync, HandOverSenderWaitsForTheReceiverOrWithdrawsAtItsDeadline) {
    VirtualLoop v;
    HandOver<std::string> point(v.loop);
    auto send = [](HandOver<std::string>& p, std::string s, TimePoint d) -> Task<bool> {
        co_return co_await p.send(std::move(s), d);
    };
    // Nobody receives: withdrawn at the deadline, and a later receive gets nothing.
    EXPECT_FALSE(v.loop.run(send(point, "lost", v.loop.now() + 3s)));
    EXPECT_EQ(v.elapsed(), 3s);
    // The withdrawn value is not left behind for a later receiver.
    EXPECT_EQ(point.tryReceive(), std::nullopt);

    // A receiver that comes after 2 s takes it; the sender returns then.
    auto receiver = [](Loop& loop, HandOver<std::string>& p, std::string& got) -> Task<void> {
        co_await loop.sleepFor(2s);
        got = (co_await p.receive()).value_or("");
    };
    std::string got;
    v.loop.detach(receiver(v.loop, point, got));
    EXPECT_TRUE(v.loop.run(send(point, "taken", kNever)));
    EXPECT_EQ(got, "taken");
    // 3 s from the withdrawn send plus the receiver's 2 s sleep give 5 s.
    EXPECT_EQ(v.elapsed(), 5s);
}

TEST(Sync, EventWakesEveryWaiter) {
    VirtualLoop v;
    Event e(v.loop);
    int woken = 0;
    auto waiter = [](Event& ev, int& n) -> Task<void> {
        const bool set = co_await ev.wait();
        if (set) ++n;
    };
    for (int i = 0; i < 3; ++i) v.loop.detach(waiter(e, woken));
    // The waiters suspend on the unset event, and running the ready tasks wakes none of them.
    v.loop.runReady();
    EXPECT_EQ(woken, 0);
    e.set();
    v.loop.runReady();
    // One set wakes all three waiters, and each sees wait return true.
    EXPECT_EQ(woken, 3);
}

TEST(SteadyLoop, SleepLastsAtLeastItsTimeOnTheRealClock) {
    SteadyClock clock;
    // This poller is built without a clock, unlike the virtual set-up.
    SystemDescriptors fds;
    Loop loop(clock, fds);
    const auto start = clock.now();
    loop.run([](Loop& l) -> Task<void> { co_await l.sleepFor(20ms); }(loop));
    // Real sleeps can overrun, so only a lower bound is checked.
    EXPECT_GE(clock.now() - start, 20ms);
}

}  // namespace
}  // namespace mp::loop
