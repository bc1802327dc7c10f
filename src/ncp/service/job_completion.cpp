/*
 * Gives a job a waitable end: attach puts a shared JobCopies holder in the job, and when its last
 * copy is dropped, the destructor sets ended and wakes all waiters.
 */
#include "ncp/service/job_completion.h"

namespace mp::ncp {

JobCompletion JobCompletion::attach(Job& job) {
    auto state = std::make_shared<State>();
    job.copies = std::make_shared<const JobCopies>(state);
    return JobCompletion(std::move(state));
}

bool JobCompletion::ended() const {
    std::lock_guard lock(state_->mutex);
    return state_->ended;
}

void JobCompletion::wait() const {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->ended; });
}

JobCopies::~JobCopies() {
    {
        std::lock_guard lock(state->mutex);
        state->ended = true;
    }
    // Notified after unlocking, so woken waiters do not block on the mutex.
    state->cv.notify_all();
}

}  // namespace mp::ncp
