// The NCP service: the start-up and shutdown that wire its parts together.
// The parts, each with one job:
// - the serial port and the Link over it (reader, requests, port lending);
// - SocDiscovery: ping, version check, reset;
// - FirmwareUpdater: bootloader start and firmware update;
// - NcpQueue and NcpWorker: the NCP jobs, one at a time;
// - NetworkJobs: network discovery and device jobs, with the registry;
// - the service queue, ServiceWorker and Reports.
//
// Threads: Init and the discoveries run on the caller's (start-up) thread;
// the reader on the link's thread; jobs on the NCP worker; report jobs on the
// service worker. In the agent the service lives until the process ends.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/bounded_queue.h"
#include "common/result.h"
#include "ncp/firmware_update.h"
#include "ncp/link.h"
#include "ncp/ncp_queue.h"
#include "ncp/ncp_worker.h"
#include "ncp/network_jobs.h"
#include "ncp/reports.h"
#include "ncp/service_state.h"
#include "ncp/service_worker.h"
#include "ncp/soc.h"

namespace mp::ncp {

using namespace std::chrono_literals;

// Built-in values; tests shorten the waits.
struct ServiceOptions {
    std::string device = "/dev/ttyUSB0";
    std::string firmwareDir = kFirmwareDir;
    LinkOptions link;                           // length of one protocol second
    std::chrono::milliseconds retryWait = 90s;  // before the second discovery
    std::chrono::milliseconds dfuResultTimeout = 5s;
    std::chrono::milliseconds dfuPollPause = 300ms;
    std::chrono::milliseconds settlePause = 3s;  // after the DFU result, before the reader resumes
    XmodemOptions xmodem;
    std::size_t queueCapacity = kNcpQueueCapacity;
};

class Service {
public:
    explicit Service(ServiceOptions options = {});
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Acquires the chip: opens the port, starts the reader, discovers the
    // chip, queues a firmware job when needed, starts the workers and, after
    // a recoverable failure, discovers once more after the retry wait (and
    // after the firmware job, if that is still running then).
    Err Init();
    // Stops the NCP worker (after its current job) and closes the port.
    void Stop();

    // The first steps of Init, for tools that drive the service themselves:
    // logs "Acquiring serial device", opens the port (or takes the one
    // given with useOpenedPort), resets the service record and starts the
    // reader.
    Err openPort();
    // A port opened before Init, that openPort() takes instead of opening
    // the device (the agent opens its device before the bus connection, so
    // that a device held by another program ends the run before it connects).
    void useOpenedPort(std::unique_ptr<Port> port) { opened_ = std::move(port); }
    // Takes a port that is already open (a test double, a fuzzer's port)
    // and starts the reader on it; openPort() ends here.
    void attachPort(std::unique_ptr<Port> port);
    // Starts the NCP and service workers.
    void startWorkers();

    // The parts; the ones that talk to the chip exist once a port is attached.
    SocDiscovery& soc() { return *soc_; }
    FirmwareUpdater& firmware() { return *firmware_; }
    NetworkJobs& network() { return *network_; }
    NcpWorker& worker() { return *ncpWorker_; }
    Link& link() { return *link_; }
    ServiceInfo& info() { return info_; }
    NcpQueue& ncpQueue() { return ncpQueue_; }
    BoundedQueue<Job>& serviceQueue() { return serviceQueue_; }
    Reports& reports() { return reports_; }
    const ServiceOptions& options() const { return options_; }

private:
    ServiceOptions options_;
    ServiceInfo info_;
    NcpQueue ncpQueue_;
    BoundedQueue<Job> serviceQueue_;
    Reports reports_;
    // Declared in the order they are made; destroyed the other way round:
    // workers first, then the parts they use, the link (reader) and the port.
    std::unique_ptr<Port> opened_;  // given before Init, taken by openPort
    std::unique_ptr<Port> port_;
    std::unique_ptr<Link> link_;
    std::unique_ptr<SocDiscovery> soc_;
    std::unique_ptr<FirmwareUpdater> firmware_;
    std::unique_ptr<NetworkJobs> network_;
    std::unique_ptr<NcpWorker> ncpWorker_;
    ServiceWorker serviceWorker_;
};

}  // namespace mp::ncp
