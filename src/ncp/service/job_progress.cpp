/*
 * Follows the NCP worker's jobs as a JobObserver, so a tool can wait for a network scan to finish
 * or stall. pending_ rises with each queued job and falls with each finished one. DeviceNew jobs
 * also feed the listed and done counts and the address set; a retry counts neither as listed nor
 * as done.
 */
#include "ncp/service/job_progress.h"

#include <algorithm>

namespace mp::ncp {
namespace {

bool isDeviceJob(const Job& job) { return job.kind == JobKind::DeviceNew; }

}  // namespace

void JobProgress::queued(const Job& job) {
    std::lock_guard lock(mutex_);
    ++pending_;
    if (!isDeviceJob(job)) return;
    if (job.retries == 0) {
        ++listed_;
        // Only first attempts are listed; the mask clears the top bit, e.g. 0x8123 is stored as
        // 0x0123.
        addresses_.insert(job.udid & 0x7FFF);
    } else {
        retried_ = true;  // queued by the job that is running: it ends with a retry
    }
}

void JobProgress::started(const Job&) {
    std::lock_guard lock(mutex_);
    retried_ = false;
    workerWaits_ = false;
}

void JobProgress::waiting() {
    {
        std::lock_guard lock(mutex_);
        workerWaits_ = true;
    }
    cv_.notify_all();
}

void JobProgress::finished(const Job& job) {
    {
        std::lock_guard lock(mutex_);
        if (pending_ > 0) --pending_;
        // A job whose run queued a retry is not counted as done; its last attempt is.
        if (isDeviceJob(job) && !retried_) ++done_;
        lastEnd_ = clock_.now();
    }
    cv_.notify_all();
}

JobProgress::End JobProgress::wait(std::chrono::milliseconds stall, std::chrono::milliseconds every,
                                   const std::function<void(std::size_t, std::size_t)>& report) {
    std::unique_lock lock(mutex_);
    // The stall is counted from the wait at the earliest: the time before it
    // (opening the port, discovery) is no job's.
    lastEnd_ = std::max(lastEnd_, clock_.now());
    for (;;) {
        if (pending_ == 0) return End::Done;
        const auto stallAt = lastEnd_ + stall;
        const auto now = clock_.now();
        if (now >= stallAt) return End::Stalled;
        const auto until = std::min(stallAt, now + every);
        // A report is made only when the period ran out before the stall limit and work is still
        // pending.
        if (!clock_.waitUntil(lock, cv_, until, [&] { return pending_ == 0; }) && clock_.now() < lastEnd_ + stall) {
            const std::size_t done = done_, listed = listed_;
            lock.unlock();
            if (report) report(done, listed);
            lock.lock();
        }
    }
}

bool JobProgress::waitIdle(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    // Idle requires nothing pending and the worker waiting for its next job.
    return clock_.waitFor(lock, cv_, bound, [&] { return pending_ == 0 && workerWaits_; });
}

std::set<std::uint16_t> JobProgress::listedAddresses() const {
    std::lock_guard lock(mutex_);
    return addresses_;
}

}  // namespace mp::ncp
