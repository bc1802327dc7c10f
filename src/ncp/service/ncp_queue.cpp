#include "ncp/service/ncp_queue.h"

namespace mp::ncp {

void NcpQueue::noteQueued(const Job& job) const {
    if (auto* o = observer_.load()) o->queued(job);
}

void NcpQueue::push(Job job) {
    noteQueued(job);
    queue_.push(std::move(job));
}

void NcpQueue::queueFromWorker(Job job) {
    noteQueued(job);
    std::lock_guard lock(overflowMutex_);
    if (overflow_.empty() && queue_.tryPush(job)) return;
    overflow_.push_back(std::move(job));
}

bool NcpQueue::retrieJob(Job& job) {
    if (job.retries >= 2) return false;
    ++job.retries;
    // The retry goes to the back of the queue, behind the jobs already
    // waiting, and the worker does not wait for room.
    queueFromWorker(job);
    return true;
}

std::optional<Job> NcpQueue::take(const std::function<bool()>& stop, std::size_t& remaining) {
    {
        // Jobs that did not fit come in first, as room frees up, in order.
        std::lock_guard lock(overflowMutex_);
        while (!overflow_.empty() && queue_.tryPush(overflow_.front())) overflow_.pop_front();
    }
    auto job = queue_.popUnless(stop, &remaining);
    if (job) {
        std::lock_guard lock(overflowMutex_);
        remaining += overflow_.size();
    }
    return job;
}

std::size_t NcpQueue::size() const {
    std::lock_guard lock(overflowMutex_);
    return queue_.size() + overflow_.size();
}

}  // namespace mp::ncp
