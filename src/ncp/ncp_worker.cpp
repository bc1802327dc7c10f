/*
 * Runs queued NCP jobs on one background thread. start() launches it, and workerNcp() takes jobs
 * until the queue yields none or cancelled_ is set, dispatching firmware flashing, bootloader
 * start and network jobs. running_ and firmwareJobs_ are guarded by mutex_ and signalled through
 * cv_, so stop() and waitFirmwareJobs() can block until the worker exits or the firmware jobs are
 * done.
 */
#include "ncp/ncp_worker.h"

#include "common/log.h"

namespace mp::ncp {
namespace {

bool isFirmwareJob(const Job& job) { return job.name == jobs::SocFlash || job.name == jobs::SocBootloader; }

}  // namespace

NcpWorker::~NcpWorker() { stop(); }

void NcpWorker::start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return;
    // Counted before the thread exists, so stop() cannot see zero and return while the worker is
    // still starting.
    ++running_;
    thread_ = std::thread([this] { workerNcp(); });
}

void NcpWorker::stop() {
    cancelled_ = true;
    queue_.wake();  // a waiting worker sees the signal
    {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return running_ == 0; });
    }
    // Joining is skipped when stop() runs on the worker thread itself, since a thread cannot join
    // itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void NcpWorker::queueFirmwareJob(Job job) {
    {
        std::lock_guard lock(mutex_);
        // Counted before the push, so a waitFirmwareJobs() right after this call blocks even if
        // the worker has not yet taken the job.
        ++firmwareJobs_;
    }
    queue_.push(std::move(job));
}

void NcpWorker::waitFirmwareJobs() {
    std::unique_lock lock(mutex_);
    // running_ == 0 also ends the wait, so a worker that has exited never strands a waiter while
    // firmware jobs are still counted.
    cv_.wait(lock, [&] { return firmwareJobs_ == 0 || running_ == 0; });
}

bool NcpWorker::firmwareJobPending() const {
    std::lock_guard lock(mutex_);
    return firmwareJobs_ > 0;
}

void NcpWorker::workerNcp() {
    log::ncp().debug("Starting NCP's internal worker");
    struct Done {  // lowers the completion counter however the worker ends
        NcpWorker& w;
        ~Done() {
            std::lock_guard lock(w.mutex_);
            --w.running_;
            w.cv_.notify_all();
        }
    } done{*this};
    auto cancelled = [this] { return cancelled_.load(); };

    for (;;) {
        std::size_t remaining = 0;
        if (JobObserver* observer = queue_.observer()) observer->waiting();
        auto job = queue_.take(cancelled, remaining);
        if (!job) {
            log::ncp().debug("NCP's internal worker done");
            return;
        }
        JobObserver* observer = queue_.observer();
        if (observer) observer->started(*job);
        log::ncp().debug("Processing NCP's internal job",
                         {log::f("job", job->name), log::f("attempts", job->retries + 1),
                          log::f("queue", static_cast<std::uint64_t>(remaining))});
        if (job->name == jobs::SocFlash) {
            (void)firmware_.flashNcp();  // completes, or ends the process itself
        } else if (job->name == jobs::SocBootloader) {
            if (auto err = firmware_.startBootloader())
                log::ncp().fatal("Could not start bootloader", {log::f("error", err.text())});
        } else if (job->name == jobs::NwkDiscovery || job->name == jobs::DeviceNew || job->name == jobs::DeviceLeave) {
            network_.handle(*job);
        }
        if (observer) observer->finished(*job);
        if (isFirmwareJob(*job)) {
            std::lock_guard lock(mutex_);
            if (firmwareJobs_ > 0) --firmwareJobs_;
            cv_.notify_all();
        }
        // Cancellation is checked only between jobs, so stop() lets the current job run to its
        // end.
        if (cancelled()) return;
    }
}

}  // namespace mp::ncp
