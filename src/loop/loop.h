// The event loop: the one place where the process waits. It owns every
// deadline and every descriptor wait of the agent, on one clock (clock.h)
// and one set of descriptors (descriptors.h), and runs the tasks (task.h)
// that wait for them, one at a time, on the thread that runs it.
//
// A turn of the loop runs one ready task until its next wait. When none is
// ready it fires the deadlines that have come; when none has come it waits in
// Descriptors::poll() for the descriptors that tasks wait for, until the
// earliest deadline. On the steady clock that wait is the kernel's; on a
// virtual clock it is a jump in time.
//
// What a task can wait for (each is co_awaited):
// - sleepUntil / sleepFor: a time on the clock;
// - ready(fd, events, deadline): a descriptor, or the deadline first;
// - wait(list, deadline): a WaitList woken by another task (the building
//   block of the hand-over points and queues of sync.h);
// - another task (co_await task), or yield() to let the others run first.
// A callback can also be run at a time (Timer) without a task.
//
// Which ready task runs next is the oldest first, unless a chooser is set:
// the simulation sets one that picks by its seed, so that every order in
// which ready tasks may run is tried.
//
// Threads: one. Nothing here is locked; the loop and everything waiting on
// it belong to the thread that runs it.
#pragma once

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "loop/clock.h"
#include "loop/descriptors.h"
#include "loop/task.h"

namespace mp::loop {

class Loop;
class WaitList;

// One wait: on a deadline, a descriptor and/or a WaitList, until it fires
// and is queued to run. It lives inside what waits (an awaiter in a
// coroutine, a Timer) and leaves every place it is registered in when it
// goes, so a cancelled task leaves nothing behind.
class Waiter {
public:
    enum class Why : std::uint8_t { None, Woken, Ready, Deadline };

    explicit Waiter(Loop& loop) : loop_(&loop) {}
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    Why why() const { return why_; }
    short revents() const { return revents_; }
    // Registered somewhere or queued to run.
    bool pending() const;

private:
    friend class Loop;
    friend class WaitList;
    friend class Timer;

    Loop* loop_;
    std::coroutine_handle<> handle_;  // resumed when it runs, or
    std::function<void()> callback_;  // called when it runs
    Why why_ = Why::None;
    // The deadline, while registered.
    bool timed_ = false;
    std::multimap<TimePoint, Waiter*>::iterator timerIt_;
    // The descriptor, while registered.
    int fd_ = -1;
    short events_ = 0;
    short revents_ = 0;
    // The wait list, while on one.
    WaitList* list_ = nullptr;
    Waiter* prev_ = nullptr;
    Waiter* next_ = nullptr;
    // In the loop's ready queue.
    bool queued_ = false;
};

// Tasks waiting for something another task does. wakeAll() makes every
// waiter ready; each re-checks its own condition when it runs.
class WaitList {
public:
    WaitList() = default;
    ~WaitList();  // waiters still on it stay waiting (for their deadline)
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;

    void wakeAll();
    bool empty() const { return head_ == nullptr; }

private:
    friend class Loop;
    friend class Waiter;
    void add(Waiter& w);
    void remove(Waiter& w);

    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
};

// A callback at a time, without a task: for work that only hands a value on
// (a request's expiry). The callback runs from the loop like a task; a Timer
// that goes away before its time never runs it.
class Timer {
public:
    explicit Timer(Loop& loop) : loop_(loop), waiter_(loop) {}
    // Runs fn once at `deadline`; a pending run is replaced.
    void start(TimePoint deadline, std::function<void()> fn);
    void cancel();
    bool pending() const { return waiter_.pending(); }

private:
    Loop& loop_;
    Waiter waiter_;
};

// A task handed to the loop with spawn(): the handle cancels it when it goes
// (unless the task has ended), and join() waits for its end.
class Spawned {
public:
    Spawned() = default;
    Spawned(Spawned&& other) noexcept;
    Spawned& operator=(Spawned&& other) noexcept;
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;
    ~Spawned() { cancel(); }

    bool running() const;
    // Ends the task where it waits, now.
    void cancel();
    // Lets the task run on by itself; the loop ends it if it is destroyed first.
    void detach();
    // Waits until the task has ended (at once if it has).
    Task<void> join();

private:
    friend class Loop;
    struct State;
    explicit Spawned(std::shared_ptr<State> state) : state_(std::move(state)) {}
    static Task<void> joinState(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

class Loop {
public:
    Loop(Clock& clock, Descriptors& descriptors);
    // Ends every task still running (in no particular order).
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    Clock& clock() const { return clock_; }
    Descriptors& descriptors() const { return descriptors_; }
    TimePoint now() const { return clock_.now(); }

    // ---- what a task awaits --------------------------------------------------

    struct SleepAwaiter {
        SleepAwaiter(Loop& l, TimePoint d) : loop(l), deadline(d), waiter(l) {}
        Loop& loop;
        TimePoint deadline;
        Waiter waiter;
        bool await_ready() const { return loop.now() >= deadline; }
        void await_suspend(std::coroutine_handle<> h);
        void await_resume() const {}
    };
    SleepAwaiter sleepUntil(TimePoint deadline) { return SleepAwaiter(*this, deadline); }
    SleepAwaiter sleepFor(Duration d) { return sleepUntil(now() + d); }

    // Gives the poll() events of the descriptor (POLLIN, POLLOUT, POLLHUP,
    // POLLERR ...) once any of `events` or an error is there, or 0 when the
    // deadline came first.
    struct ReadyAwaiter {
        ReadyAwaiter(Loop& l, int f, short e, TimePoint d, WaitList* w = nullptr)
            : loop(l), fd(f), events(e), deadline(d), wakers(w), waiter(l) {}
        Loop& loop;
        int fd;
        short events;
        TimePoint deadline;
        WaitList* wakers;
        Waiter waiter;
        bool await_ready() const { return false; }
        void await_suspend(std::coroutine_handle<> h);
        short await_resume() const { return waiter.why() == Waiter::Why::Ready ? waiter.revents() : 0; }
    };
    ReadyAwaiter ready(int fd, short events, TimePoint deadline = kNever) {
        return ReadyAwaiter(*this, fd, events, deadline);
    }
    // The same wait, which also ends (with 0) when `wakers` is woken: the
    // owner of the descriptor ends a wait on it at once, for instance when it
    // closes the descriptor while a task waits to read it.
    ReadyAwaiter ready(int fd, short events, WaitList& wakers, TimePoint deadline = kNever) {
        return ReadyAwaiter(*this, fd, events, deadline, &wakers);
    }

    // True when woken through the list, false when the deadline came first
    // (at once, without waiting, for a deadline already past).
    struct ListAwaiter {
        ListAwaiter(Loop& l, WaitList& w, TimePoint d) : loop(l), list(w), deadline(d), waiter(l) {}
        Loop& loop;
        WaitList& list;
        TimePoint deadline;
        Waiter waiter;
        bool await_ready() const { return loop.now() >= deadline; }
        void await_suspend(std::coroutine_handle<> h);
        bool await_resume() const { return waiter.why() == Waiter::Why::Woken; }
    };
    ListAwaiter wait(WaitList& list, TimePoint deadline = kNever) { return ListAwaiter(*this, list, deadline); }

    // Lets every task ready now run before this one goes on.
    struct YieldAwaiter {
        explicit YieldAwaiter(Loop& l) : loop(l), waiter(l) {}
        Loop& loop;
        Waiter waiter;
        bool await_ready() const { return false; }
        void await_suspend(std::coroutine_handle<> h);
        void await_resume() const {}
    };
    YieldAwaiter yield() { return YieldAwaiter(*this); }

    // ---- tasks -------------------------------------------------------------

    // Starts a task on the loop (it runs once the loop turns), with a handle
    // that ends it when it goes.
    [[nodiscard]] Spawned spawn(Task<void> task);
    // Starts a task that runs until it ends by itself (or the loop goes).
    void detach(Task<void> task);

    // Runs the loop until `task` has ended and gives its value; every other
    // task runs meanwhile. A loop left with nothing that could ever happen
    // (no task ready, no deadline, no descriptor) before the task ended is a
    // fault of the program: it says so on standard error and aborts.
    template <class T>
    T run(Task<T> task) {
        std::optional<T> out;
        bool ended = false;
        detach(capture(std::move(task), out, ended));
        // capture() sets `ended` through its reference, from inside a turn.
        while (!ended) turn(kNever, true);  // NOLINT(bugprone-infinite-loop)
        return std::move(*out);
    }
    void run(Task<void> task);

    // Runs whatever is ready or falls due until the clock reaches `t`
    // (tests: on a virtual clock this moves time on to t), and then what
    // is ready at t: tasks, deadlines and descriptors.
    void runUntil(TimePoint t);
    void runFor(Duration d) { runUntil(now() + d); }
    // Runs until nothing is ready (tasks or descriptors) and nothing is due
    // now (no time passes).
    void runReady();

    // ---- the simulation's hooks ---------------------------------------------

    // Picks which of n ready tasks runs next (an index below n).
    using Chooser = std::function<std::size_t(std::size_t n)>;
    void setChooser(Chooser chooser) { chooser_ = std::move(chooser); }

    // Tasks started with spawn() or detach() that have not ended.
    std::size_t tasks() const { return roots_.size(); }

private:
    friend class Waiter;
    friend class WaitList;
    friend class Timer;
    friend class Spawned;
    struct Root;

    template <class T>
    static Task<void> capture(Task<T> task, std::optional<T>& out, bool& ended) {
        out.emplace(co_await std::move(task));
        ended = true;
    }
    static Task<void> captureVoid(Task<void> task, bool& ended);
    static Root runRoot(Loop& loop, Task<void> task);

    std::shared_ptr<Spawned::State> start(Task<void> task);
    void addTimer(Waiter& w, TimePoint deadline);
    void addDescriptor(Waiter& w, int fd, short events);
    void enqueue(Waiter& w);
    // Takes the waiter out of everything and queues it to run.
    void fire(Waiter& w, Waiter::Why why);
    void unlink(Waiter& w);
    // One turn: runs one ready waiter, or fires what is due, or waits (until
    // `until` at the latest). With `mustProgress`, a loop with nothing left
    // that could happen aborts. False when it waited until `until` and nothing happened.
    bool turn(TimePoint until, bool mustProgress);

    Clock& clock_;
    Descriptors& descriptors_;
    std::deque<Waiter*> ready_;
    std::multimap<TimePoint, Waiter*> timers_;
    std::vector<Waiter*> descriptorWaits_;
    std::map<std::uint64_t, std::coroutine_handle<>> roots_;
    std::uint64_t nextRoot_ = 1;
    Chooser chooser_;
    std::vector<pollfd> pollfds_;  // reused by every wait
};

}  // namespace mp::loop
