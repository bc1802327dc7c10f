// The NCP queue: the bounded queue of the NCP worker's jobs, with the retry
// rule. Producers outside the worker wait while it is full; the worker itself
// never waits when it queues into its own queue (device jobs, retries): what
// does not fit waits in an overflow list, in order, and moves into the queue
// as the worker frees room. A put that waited for room there would never
// complete, since the worker is the queue's only consumer.
//
// Threads: push from any thread; queueFromWorker, retrieJob and take from the
// NCP worker. An observer, if set, sees every job queued.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "common/bounded_queue.h"
#include "ncp/service/job_observer.h"
#include "ncp/service/service_state.h"

namespace mp::ncp {

inline constexpr std::size_t kNcpQueueCapacity = 150;

class NcpQueue {
public:
    explicit NcpQueue(std::size_t capacity = kNcpQueueCapacity) : queue_(capacity) {}

    // Puts a copy of the job at the back; waits while the queue is full.
    void push(Job job);
    // Puts a copy at the back without waiting (NCP worker only).
    void queueFromWorker(Job job);
    // Re-queues a failed job unless it has used up its two retries: true if
    // it was queued again (with retries raised by one).
    bool retrieJob(Job& job);

    // The next job, or nothing once stop() holds (checked when woken).
    // remaining gets the number of jobs still waiting behind it.
    std::optional<Job> take(const std::function<bool()>& stop, std::size_t& remaining);
    // Wakes a waiting take() so that it checks stop() again.
    void wake() { queue_.wake(); }

    std::size_t size() const;  // queued and overflowing jobs

    // Set before the worker starts; not owned.
    void setObserver(JobObserver* observer) { observer_ = observer; }
    JobObserver* observer() const { return observer_; }

private:
    void noteQueued(const Job& job) const;

    BoundedQueue<Job> queue_;
    mutable std::mutex overflowMutex_;
    std::deque<Job> overflow_;  // guarded by overflowMutex_
    std::atomic<JobObserver*> observer_{nullptr};
};

}  // namespace mp::ncp
