// The service worker: turns report jobs from the service queue into
// reports ("nwk.report", "device.report"). It runs until the process ends;
// nothing stops it but the destruction of the service (tests, tools).
#pragma once

#include <atomic>
#include <thread>

#include "common/bounded_queue.h"
#include "ncp/service/reports.h"
#include "ncp/service/service_state.h"

namespace mp::ncp {

class ServiceWorker {
public:
    ServiceWorker(BoundedQueue<Job>& queue, Reports& reports) : queue_(queue), reports_(reports) {}
    ~ServiceWorker();
    ServiceWorker(const ServiceWorker&) = delete;
    ServiceWorker& operator=(const ServiceWorker&) = delete;

    void start();  // once
    void serviceWorker();

private:
    BoundedQueue<Job>& queue_;
    Reports& reports_;
    std::atomic<bool> ending_{false};
    std::thread thread_;
};

}  // namespace mp::ncp
