// The NCP worker (firmware, network and device jobs, one at a time) and the
// service worker (report jobs).
#include <any>
#include <map>

#include "common/log.h"
#include "ncp/network.h"
#include "ncp/service.h"

namespace mp::ncp {

void Service::workerNcp() {
    log::ncp().debug("Starting NCP's internal worker");
    struct Done {  // lowers the completion counter however the worker ends
        Service& s;
        ~Done() {
            std::lock_guard lock(s.stateMutex_);
            --s.running_;
            s.workerBusy_ = false;
            s.stateCv_.notify_all();
        }
    } done{*this};

    for (;;) {
        drainOverflow();
        noteWorkerBusy(false);
        std::size_t remaining = 0;
        auto job = ncpQueue_.popUnless([this] { return cancelled_.load(); }, &remaining,
                                       [this] { workerTaking_.store(true); });
        if (!job) {
            log::ncp().debug("NCP's internal worker done");
            return;
        }
        noteWorkerBusy(true);
        workerTaking_.store(false);
        log::ncp().debug("Processing NCP's internal job",
                         {log::f("job", job->name), log::f("attempts", job->retries + 1),
                          log::f("queue", static_cast<std::uint64_t>(remaining))});
        if (job->name == jobs::SocFlash) {
            (void)flashNcp();  // completes, or ends the process itself
        } else if (job->name == jobs::SocBootloader) {
            if (auto err = socBtlStart()) log::ncp().fatal("Could not start bootloader", {log::f("error", err.text())});
        } else if (job->name == jobs::NwkDiscovery || job->name == jobs::DeviceNew || job->name == jobs::DeviceLeave) {
            handleNetworkJob(*job);
        }
        if (cancelled_.load()) return;
    }
}

void Service::noteWorkerBusy(bool busy) {
    std::lock_guard lock(stateMutex_);
    workerBusy_ = busy;
    stateCv_.notify_all();
}

void Service::queueFromWorker(Job job) {
    std::lock_guard lock(stateMutex_);
    if (overflow_.empty() && ncpQueue_.tryPush(job)) return;
    overflow_.push_back(std::move(job));
}

bool Service::drainOverflow() {
    std::lock_guard lock(stateMutex_);
    while (!overflow_.empty() && ncpQueue_.tryPush(overflow_.front())) overflow_.pop_front();
    return overflow_.empty();
}

bool Service::retrieJob(Job& job) {
    if (job.retries >= 2) return false;
    ++job.retries;
    // The retry goes to the back of the NCP queue without making the worker wait.
    queueFromWorker(job);
    return true;
}

bool Service::waitIdle(std::chrono::milliseconds bound) {
    std::unique_lock lock(stateMutex_);
    // The queue is read before the worker's flags: the worker raises
    // workerTaking_ under the queue's lock before a job leaves the queue.
    return stateCv_.wait_for(lock, bound, [&] {
        const bool empty = ncpQueue_.size() == 0;
        return running_ > 0 && empty && !workerTaking_.load() && !workerBusy_ && overflow_.empty();
    });
}

void Service::serviceWorker() {
    log::ncp().debug("Starting service worker");
    for (;;) {
        std::size_t remaining = 0;
        auto job = serviceQueue_.popUnless([this] { return stopWorkers_.load(); }, &remaining);
        if (!job) {
            log::ncp().debug("Worker terminated");
            return;
        }
        log::ncp().debug("Processing service's job",
                         {log::f("job", job->name), log::f("queue", static_cast<std::uint64_t>(remaining))});
        if (!job->nwk) continue;  // a report job needs its network
        if (job->name == jobs::NwkReport) {
            reports_.sendMessage(reports::NwkReport, job->nwk->snapshot(), 0, 0);
        } else if (job->name == jobs::DeviceReport) {
            reports_.sendMessage(reports::DeviceReport, job->nwk->find(job->udid), 0, 0);
        }
    }
}

}  // namespace mp::ncp
