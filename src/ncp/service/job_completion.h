// Something to wait on for one queued job. The job has ended once no copy
// of it is left: the worker took it, handled it and did not queue it again
// (a retry is a copy, so a retried job ends with its last attempt), or it
// was dropped with its queue. Start-up waits on its firmware job this way.
//
// Threads: the job's copies are made and dropped on any thread (the one that
// queues, the NCP worker); any thread may wait. The end is guarded by the
// completion's own mutex.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "ncp/service/service_state.h"

namespace mp::ncp {

class JobCompletion {
public:
    // Ties a new completion to the job, which must not have been queued yet:
    // the job and every copy made of it from now on keep it open.
    static JobCompletion attach(Job& job);

    bool ended() const;
    // Blocks until the job has ended.
    void wait() const;

    struct State {
        mutable std::mutex mutex;
        mutable std::condition_variable cv;
        bool ended = false;  // guarded by mutex
    };

private:
    explicit JobCompletion(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// Held by every copy of a job that has a completion; the last copy to go
// ends the job.
struct JobCopies {
    explicit JobCopies(std::shared_ptr<JobCompletion::State> s) : state(std::move(s)) {}
    ~JobCopies();
    JobCopies(const JobCopies&) = delete;
    JobCopies& operator=(const JobCopies&) = delete;
    std::shared_ptr<JobCompletion::State> state;
};

}  // namespace mp::ncp
