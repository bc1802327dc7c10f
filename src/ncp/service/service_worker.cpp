/*
 * Runs the report jobs from the service queue on one thread of its own. start launches it at most
 * once, and each popped job sends either a network snapshot or one device's record. The destructor
 * stops the thread by raising ending_ and waking the queue.
 */
#include "ncp/service/service_worker.h"

#include "common/log.h"
#include "ncp/service/network.h"

namespace mp::ncp {

ServiceWorker::~ServiceWorker() {
    // The flag is raised before the wake, so the woken pop sees it and returns empty instead of
    // waiting again; the join then returns.
    ending_ = true;
    queue_.wake();
    if (thread_.joinable()) thread_.join();
}

void ServiceWorker::start() {
    if (!thread_.joinable()) thread_ = std::thread([this] { serviceWorker(); });
}

void ServiceWorker::serviceWorker() {
    log::ncp().debug("Starting service worker");
    for (;;) {
        std::size_t remaining = 0;
        auto job = queue_.popUnless([this] { return ending_.load(); }, &remaining);
        if (!job) {
            log::ncp().debug("Worker terminated");
            return;
        }
        log::ncp().debug("Processing service's job",
                         {log::f("job", jobName(job->kind)), log::f("queue", static_cast<std::uint64_t>(remaining))});
        if (!job->nwk) continue;  // a report job needs its network
        if (job->kind == JobKind::NwkReport) {
            reports_.sendMessage(reports::NwkReport, job->nwk->snapshot(), 0, 0);
        } else if (job->kind == JobKind::DeviceReport) {
            reports_.sendMessage(reports::DeviceReport, job->nwk->find(job->udid), 0, 0);
        }
    }
}

}  // namespace mp::ncp
