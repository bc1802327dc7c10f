/*
 * Implements waits, spawned-task roots and the loop's turn. A Waiter may sit at once in timers_,
 * descriptorWaits_ and a WaitList. fire() takes it out of all of them and appends it to ready_,
 * and turn() later resumes its coroutine or calls its callback. Each spawned task runs inside a
 * Root coroutine listed in roots_ by id. The Root's promise destructor marks the shared State
 * ended, drops the entry and wakes join() waiters, whether the task returned or was destroyed.
 */
#include "loop/loop.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace mp::loop {

// ---- Waiter, WaitList, Timer -------------------------------------------------

Waiter::~Waiter() {
    // When the loop went first, ~Loop has already cleared loop_, so a Waiter outliving it
    // unregisters nothing.
    if (loop_) loop_->unlink(*this);
}

bool Waiter::pending() const { return timed_ || fd_ >= 0 || list_ != nullptr || queued_; }

// Only the list links are dropped. A waiter that also has a deadline stays in timers_ and fires
// then, with why() Deadline rather than Woken.
WaitList::~WaitList() {
    while (head_) remove(*head_);
}

// Appending at the tail keeps the order in which waits began, which wakeAll() follows.
void WaitList::add(Waiter& w) {
    w.list_ = this;
    w.prev_ = tail_;
    w.next_ = nullptr;
    if (tail_)
        tail_->next_ = &w;
    else
        head_ = &w;
    tail_ = &w;
}

void WaitList::remove(Waiter& w) {
    if (w.prev_)
        w.prev_->next_ = w.next_;
    else
        head_ = w.next_;
    if (w.next_)
        w.next_->prev_ = w.prev_;
    else
        tail_ = w.prev_;
    w.list_ = nullptr;
    w.prev_ = w.next_ = nullptr;
}

void WaitList::wakeAll() {
    // In the order they began to wait; each leaves the list as it is fired.
    while (head_) {
        Waiter& w = *head_;
        // fire() unlinks w from this list, so head_ moves on; a waiter whose loop has gone is only
        // removed.
        if (w.loop_)
            w.loop_->fire(w, Waiter::Why::Woken);
        else
            remove(w);
    }
}

void Timer::start(TimePoint deadline, std::function<void()> fn) {
    // Cancelling first keeps the waiter from entering timers_ a second time while its old entry is
    // still there.
    cancel();
    waiter_.callback_ = std::move(fn);
    loop_.addTimer(waiter_, deadline);
}

void Timer::cancel() {
    loop_.unlink(waiter_);
    waiter_.callback_ = nullptr;
}

// ---- spawned tasks -----------------------------------------------------------

struct Spawned::State {
    Loop* loop = nullptr;
    std::uint64_t id = 0;
    bool running = true;
    WaitList ended;  // join() waits here
};

// The coroutine that runs a spawned task for the loop. It starts suspended,
// is queued to run by its first waiter, and frees itself when the task ends
// (or when it is destroyed: cancelled, or the loop goes).
struct Loop::Root {
    struct promise_type {
        // A promise may take the coroutine's parameters; this is how the first run's Waiter gets
        // runRoot's Loop.
        promise_type(Loop& loop, const Task<void>&) : first(loop) {}
        Root get_return_object() { return Root{std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_always initial_suspend() const noexcept { return {}; }
        // Not suspending at the end frees the frame as soon as the task returns, which runs
        // ~promise_type.
        std::suspend_never final_suspend() const noexcept { return {}; }
        void return_void() const noexcept {}
        [[noreturn]] void unhandled_exception() const noexcept { std::terminate(); }
        ~promise_type() {
            if (!state) return;
            state->running = false;
            state->loop->roots_.erase(state->id);
            state->ended.wakeAll();
        }

        Waiter first;  // the first run
        std::shared_ptr<Spawned::State> state;
    };
    std::coroutine_handle<promise_type> handle;
};

Loop::Root Loop::runRoot(Loop&, Task<void> task) { co_await std::move(task); }

// Checks running again after each wake, since wakeAll() wakes every joiner; an empty or ended
// state returns at once.
Task<void> Spawned::joinState(std::shared_ptr<State> state) {
    while (state && state->running) co_await state->loop->wait(state->ended);
}

Spawned::Spawned(Spawned&& other) noexcept = default;
Spawned& Spawned::operator=(Spawned&& other) noexcept {
    if (this != &other) {
        // The task this handle held is ended before the other handle's task is taken over.
        cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

bool Spawned::running() const { return state_ && state_->running; }

void Spawned::cancel() {
    // Moved out first, so the handle is empty in every case. destroy() runs the promise
    // destructor, which erases the roots_ entry and wakes joiners.
    auto state = std::move(state_);
    if (!state || !state->running) return;
    auto it = state->loop->roots_.find(state->id);
    if (it != state->loop->roots_.end()) it->second.destroy();
}

void Spawned::detach() { state_.reset(); }

Task<void> Spawned::join() { return joinState(state_); }

// ---- the loop ---------------------------------------------------------------

Loop::Loop(Clock& clock, Descriptors& descriptors) : clock_(clock), descriptors_(descriptors) {}

// Each destroy() erases its own roots_ entry through the promise destructor, so begin() moves on
// until the map is empty.
Loop::~Loop() {
    while (!roots_.empty()) roots_.begin()->second.destroy();
    // Waiters of objects that outlive the loop (a Timer) forget it.
    auto forget = [](Waiter& w) {
        w.timed_ = false;
        w.fd_ = -1;
        w.queued_ = false;
        w.loop_ = nullptr;
    };
    for (auto& [t, w] : timers_) forget(*w);
    for (Waiter* w : descriptorWaits_) forget(*w);
    for (Waiter* w : ready_) forget(*w);
}

void Loop::SleepAwaiter::await_suspend(std::coroutine_handle<> h) {
    waiter.handle_ = h;
    loop.addTimer(waiter, deadline);
}

void Loop::ReadyAwaiter::await_suspend(std::coroutine_handle<> h) {
    waiter.handle_ = h;
    // A descriptor, an optional WaitList and a deadline may all hold this waiter. The first to
    // fire unlinks the rest, and why() tells await_resume which one it was.
    loop.addDescriptor(waiter, fd, events);
    if (wakers) wakers->add(waiter);
    if (deadline != kNever) loop.addTimer(waiter, deadline);
}

void Loop::ListAwaiter::await_suspend(std::coroutine_handle<> h) {
    waiter.handle_ = h;
    list.add(waiter);
    if (deadline != kNever) loop.addTimer(waiter, deadline);
}

void Loop::YieldAwaiter::await_suspend(std::coroutine_handle<> h) {
    waiter.handle_ = h;
    // No fire() comes for a yield, so the reason is set here, and the waiter goes to the back of
    // ready_.
    waiter.why_ = Waiter::Why::Woken;
    loop.enqueue(waiter);
}

std::shared_ptr<Spawned::State> Loop::start(Task<void> task) {
    // runRoot stops at initial_suspend; nothing of the task runs until a turn takes promise.first
    // from ready_.
    Root root = runRoot(*this, std::move(task));
    auto state = std::make_shared<Spawned::State>();
    state->loop = this;
    state->id = nextRoot_++;
    auto& promise = root.handle.promise();
    promise.state = state;
    promise.first.handle_ = root.handle;
    roots_.emplace(state->id, root.handle);
    enqueue(promise.first);
    return state;
}

Spawned Loop::spawn(Task<void> task) { return Spawned(start(std::move(task))); }

void Loop::detach(Task<void> task) { (void)start(std::move(task)); }

Task<void> Loop::captureVoid(Task<void> task, bool& ended) {
    co_await std::move(task);
    ended = true;
}

void Loop::run(Task<void> task) {
    bool ended = false;
    detach(captureVoid(std::move(task), ended));
    // captureVoid() sets `ended` through its reference, from inside a turn.
    while (!ended) turn(kNever, true);  // NOLINT(bugprone-infinite-loop)
}

void Loop::runUntil(TimePoint t) {
    for (;;) {
        // Example: t is 5 s ahead and a timer falls due in 2 s. turn(t) waits, or on a virtual
        // clock jumps, to 2 s and fires it, and a later turn runs it. The next turn waits until t.
        // At t, with nothing ready or due, one zero-wait look at the descriptors ends the loop if
        // it finds nothing.
        const bool due = !timers_.empty() && timers_.begin()->first <= now();
        if (ready_.empty() && !due && now() >= t) {
            // Descriptors that are ready now still count: one look, without
            // waiting (so bytes a task wrote at t are read at t too).
            if (descriptorWaits_.empty() || !turn(now(), false)) return;
            continue;
        }
        turn(t, false);
    }
}

void Loop::runReady() { runUntil(now()); }

void Loop::addTimer(Waiter& w, TimePoint deadline) {
    // A multimap inserts an equal key after the existing ones, so waiters with the same deadline
    // fire in the order they were added.
    w.timerIt_ = timers_.emplace(deadline, &w);
    w.timed_ = true;
}

void Loop::addDescriptor(Waiter& w, int fd, short events) {
    w.fd_ = fd;
    w.events_ = events;
    w.revents_ = 0;
    descriptorWaits_.push_back(&w);
}

void Loop::enqueue(Waiter& w) {
    w.queued_ = true;
    ready_.push_back(&w);
}

void Loop::fire(Waiter& w, Waiter::Why why) {
    const short revents = w.revents_;
    // Because unlink() clears every registration, a wait ended by one cause cannot be fired again
    // by another.
    unlink(w);
    w.revents_ = revents;
    w.why_ = why;
    enqueue(w);
}

void Loop::unlink(Waiter& w) {
    if (w.timed_) {
        timers_.erase(w.timerIt_);
        w.timed_ = false;
    }
    if (w.fd_ >= 0) {
        descriptorWaits_.erase(std::find(descriptorWaits_.begin(), descriptorWaits_.end(), &w));
        w.fd_ = -1;
    }
    if (w.list_) w.list_->remove(w);
    if (w.queued_) {
        ready_.erase(std::find(ready_.begin(), ready_.end(), &w));
        w.queued_ = false;
    }
}

bool Loop::turn(TimePoint until, bool mustProgress) {
    if (!ready_.empty()) {
        std::size_t i = 0;
        // The choice is clamped: a chooser that returns 7 with three tasks ready picks index 2.
        if (chooser_ && ready_.size() > 1) i = std::min(chooser_(ready_.size()), ready_.size() - 1);
        Waiter* w = ready_[i];
        ready_.erase(ready_.begin() + static_cast<std::ptrdiff_t>(i));
        w->queued_ = false;
        // Nothing of w is touched after this: running it may end it.
        if (w->handle_) {
            w->handle_.resume();
        } else if (w->callback_) {
            // Moved out before the call, so the callback can call Timer::start() and set a new
            // callback without destroying the one that is running.
            auto fn = std::move(w->callback_);
            fn();
        }
        return true;
    }

    const TimePoint now = clock_.now();
    bool fired = false;
    while (!timers_.empty() && timers_.begin()->first <= now) {
        fire(*timers_.begin()->second, Waiter::Why::Deadline);
        fired = true;
    }
    if (fired) return true;

    TimePoint deadline = timers_.empty() ? kNever : timers_.begin()->first;
    deadline = std::min(deadline, until);
    // With no descriptor and no deadline, no poll could ever return.
    if (descriptorWaits_.empty() && deadline == kNever) {
        if (mustProgress) {
            std::fputs("event loop: a task waits for something that can never happen\n", stderr);
            std::abort();
        }
        return false;
    }

    // Every descriptor wait is polled; a snapshot, since firing changes the list.
    std::vector<Waiter*> polled = descriptorWaits_;
    pollfds_.clear();
    for (Waiter* w : polled) pollfds_.push_back(pollfd{w->fd_, w->events_, 0});
    const int n = descriptors_.poll(pollfds_.data(), pollfds_.size(), deadline);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) return true;
        std::perror("event loop: poll");
        std::abort();
    }
    // n > 0 only skips the scan when nothing was ready. Each ready descriptor's events are stored
    // in revents_, and fire() keeps them through unlink.
    for (std::size_t i = 0; i < polled.size() && n > 0; ++i) {
        if (pollfds_[i].revents == 0) continue;
        polled[i]->revents_ = pollfds_[i].revents;
        fire(*polled[i], Waiter::Why::Ready);
    }
    // False means the wait reached its deadline with nothing ready, which runUntil takes as
    // nothing left to do at t.
    return n > 0;
}

}  // namespace mp::loop
