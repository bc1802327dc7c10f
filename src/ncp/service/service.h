// The NCP service: the start-up and shutdown that wire its parts together.
// The parts (service_parts.h), each with one job:
// - the serial port and the Link over it (reader, requests, port lending);
// - SocDiscovery: ping, version check, reset;
// - FirmwareUpdater: bootloader start and firmware update;
// - NcpQueue and NcpWorker: the NCP jobs, one at a time;
// - NetworkJobs: network discovery and device jobs, with the registry;
// - the service queue, ServiceWorker and Reports.
//
// Threads: Init and the discoveries run on the caller's (start-up) thread;
// the reader on the link's thread; jobs on the NCP worker; report jobs on the
// service worker; queue and Stop on any thread. In the agent the service
// lives until the process ends.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "common/result.h"
#include "ncp/link/serial_port.h"
#include "ncp/service/job_completion.h"
#include "ncp/service/ncp_worker.h"
#include "ncp/service/service_options.h"
#include "ncp/service/service_parts.h"
#include "ncp/service/service_state.h"
#include "ncp/service/service_worker.h"

namespace mp::ncp {

class Service {
public:
    // opened: a port opened before Init, taken instead of opening the device
    // (the agent opens its device before the bus connection, so that a device
    // held by another program ends the run before it connects).
    explicit Service(ServiceOptions options = {}, std::unique_ptr<Port> opened = nullptr);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Acquires the chip: opens the port, starts the reader, discovers the
    // chip, queues a firmware job when needed, starts the workers and, after
    // a recoverable failure, discovers once more after the retry wait (and
    // after the firmware job, if that is still running then).
    Err Init();
    // Queues a job for its worker: the NCP kinds on the NCP queue (waits
    // while it is full), the report kinds on the service queue. The
    // completion ends with the job; before Init has opened the port there is
    // no queue and the job is dropped, ended at once.
    JobCompletion queue(Job job);
    // Stops the NCP worker (after its current job) and closes the port. A
    // Stop during Init's retry wait ends the wait: Init then returns the
    // first discovery's error.
    void Stop();

    // The parts once Init has opened the port (null before), for tools and
    // tests that look into them.
    ServiceParts* parts() { return parts_.get(); }

private:
    Err open();
    // The retry wait on the clock; false when Stop ended it.
    bool waitBeforeRetry();

    const ServiceOptions options_;
    std::unique_ptr<Port> opened_;  // given before Init, taken by it
    // Declared in the order they are made; destroyed the other way round:
    // workers first, then the parts they use.
    std::unique_ptr<ServiceParts> parts_;
    std::unique_ptr<NcpWorker> ncpWorker_;
    std::unique_ptr<ServiceWorker> serviceWorker_;

    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;  // guarded by mutex_
};

}  // namespace mp::ncp
