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
    static TimerService* instance = new TimerService();  // lives until the process ends
    return *instance;
}

TimerService::Id TimerService::schedule(Clock::duration delay, std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    const Id id = next_++;
    tasks_.emplace(id, std::move(fn));
    queue_.emplace(clock_.now() + delay, id);
    cv_.notify_all();
    return id;
}

bool TimerService::cancel(Id id) {
    std::lock_guard lock(mutex_);
    return tasks_.erase(id) > 0;  // its queue entry is skipped when it comes up
}

std::size_t TimerService::pending() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

void TimerService::loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (queue_.empty()) {
            cv_.wait(lock);
            continue;
        }
        auto first = queue_.begin();
        if (clock_.now() < first->first) {
            clock_.waitUntil(lock, cv_, first->first);
            continue;
        }
        const Id id = first->second;
        queue_.erase(first);
        auto it = tasks_.find(id);
        if (it == tasks_.end()) continue;  // cancelled
        auto fn = std::move(it->second);
        tasks_.erase(it);
        lock.unlock();
        fn();
        lock.lock();
    }
}

}  // namespace mp
