/*
 * Runs the NCP queue's jobs on one thread. start raises running_ and launches workerNcp, which
 * loops: tell the observer it is waiting, take a job, hand it by kind to the firmware updater or
 * the network jobs, report it finished. The loop ends when take returns nothing after
 * cancellation, or when cancellation is seen after a job. stop sets cancelled_, wakes the queue,
 * waits for running_ to reach zero, then joins.
 */
#include "ncp/service/ncp_worker.h"

#include "common/log.h"

namespace mp::ncp {
NcpWorker::~NcpWorker() { stop(); }

void NcpWorker::start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return;
    // The counter rises under the lock before the thread exists, so a stop right after start waits
    // for the thread's Done.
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
    // The id check keeps a stop run on the worker's own thread from joining itself, which
    // std::thread reports as an error.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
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
                         {log::f("job", jobName(job->kind)), log::f("attempts", job->retries + 1),
                          log::f("queue", static_cast<std::uint64_t>(remaining))});
        switch (job->kind) {
            case JobKind::SocFlash:
                (void)firmware_.flashNcp();  // completes, or ends the process itself
                break;
            case JobKind::SocBootloader:
                if (auto err = firmware_.startBootloader())
                    log::ncp().fatal("Could not start bootloader", {log::f("error", err.text())});
                break;
            case JobKind::NwkDiscovery:
            case JobKind::DeviceNew:
            case JobKind::DeviceLeave:
                network_.handle(*job);
                break;
            case JobKind::NwkReport:
            case JobKind::DeviceReport:
                break;  // the service worker's: dropped here
        }
        if (observer) observer->finished(*job);
        job.reset();  // this copy is done: a job not queued again has ended
        if (cancelled()) return;
    }
}

}  // namespace mp::ncp
