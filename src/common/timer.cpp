/*
 * Runs delayed callbacks on one background thread, which the first scheduled task starts. queue_
 * orders ids by deadline, and tasks_ maps each id to its callback and its queue entry, both under
 * mutex_. The thread sleeps towards the earliest entry, and scheduleAt() wakes it only for an
 * earlier deadline, as sleepsUntil_ tells. A due callback runs with the mutex released.
 */
#include "common/timer.h"

namespace mp {

TimerService::~TimerService() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

TimerService& TimerService::shared() {
    // Never deleted, so its destructor never runs and its thread is never joined.
    static TimerService* instance = new TimerService();  // lives until the process ends
    return *instance;
}

TimerService::Id TimerService::schedule(Clock::duration delay, std::function<void()> fn) {
    return scheduleAt(clock_.now() + delay, std::move(fn));
}

TimerService::Id TimerService::scheduleAt(Clock::time_point due, std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    const Id id = next_++;
    auto entry = queue_.emplace(due, id);
    tasks_.emplace(id, Task{std::move(fn), entry});
    // While the thread is awake, sleepsUntil_ is min and no notify is sent; the thread looks at
    // queue_ again before it sleeps.
    if (due < sleepsUntil_) cv_.notify_all();
    return id;
}

bool TimerService::cancel(Id id) {
    std::lock_guard lock(mutex_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return false;
    queue_.erase(it->second.due);
    tasks_.erase(it);
    return true;
}

std::size_t TimerService::pending() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

void TimerService::loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (queue_.empty()) {
            sleepsUntil_ = Clock::time_point::max();
            cv_.wait(lock);
            sleepsUntil_ = Clock::time_point::min();
            continue;
        }
        auto first = queue_.begin();
        if (clock_.now() < first->first) {
            sleepsUntil_ = first->first;
            clock_.waitUntil(lock, cv_, first->first);
            sleepsUntil_ = Clock::time_point::min();
            continue;
        }
        const Id id = first->second;
        queue_.erase(first);
        auto it = tasks_.find(id);
        auto fn = std::move(it->second.fn);
        tasks_.erase(it);
        // Unlocked so that a callback can schedule or cancel. Cancelling the running task returns
        // false, since its id has already left tasks_.
        lock.unlock();
        fn();
        lock.lock();
    }
}

}  // namespace mp
