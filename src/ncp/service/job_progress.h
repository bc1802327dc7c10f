// Follows the NCP worker's jobs (installed as the NCP queue's observer): how
// many devices a network discovery listed, how many device jobs have ended
// for good (interviewed, or dropped after their last attempt), and whether
// anything is left to do. The scan tool waits on it; so do tests. Its waits
// run on a Clock (the steady one unless a test gives a manual one).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>

#include "common/clock.h"
#include "ncp/service/job_observer.h"

namespace mp::ncp {

class JobProgress final : public JobObserver {
public:
    explicit JobProgress(Clock& clock = Clock::steady()) : clock_(clock), lastEnd_(clock.now()) {}

    void queued(const Job& job) override;
    void started(const Job& job) override;
    void finished(const Job& job) override;
    void waiting() override;

    enum class End { Done, Stalled };
    // Waits until every queued job has ended (Done), or until no job has
    // ended for `stall` (Stalled), counted from the call at the earliest. Calls report(done, listed) every `every`
    // while it waits.
    End wait(std::chrono::milliseconds stall, std::chrono::milliseconds every,
             const std::function<void(std::size_t done, std::size_t listed)>& report = {});

    // Waits at most `bound` until every queued job has ended and the worker
    // waits for the next.
    bool waitIdle(std::chrono::milliseconds bound);

    // The addresses the network listed (device jobs' low 15 bits).
    std::set<std::uint16_t> listedAddresses() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::size_t pending_ = 0;            // queued and not yet ended; guarded by mutex_
    std::size_t listed_ = 0;             // first attempts of device jobs; guarded by mutex_
    std::size_t done_ = 0;               // device jobs ended without a retry; guarded by mutex_
    std::set<std::uint16_t> addresses_;  // guarded by mutex_
    bool retried_ = false;               // the job running has queued its retry; guarded by mutex_
    bool workerWaits_ = false;           // guarded by mutex_
    Clock& clock_;
    Clock::time_point lastEnd_;  // guarded by mutex_
};

}  // namespace mp::ncp
