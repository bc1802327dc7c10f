// The NCP service: the serial link, the chip and network records, the two
// job queues with their workers, and the chip's start-up and firmware update.
//
// Threads: Init and the SoC discoveries run on the caller's (start-up) thread;
// the reader runs on the link's thread; jobs run on the NCP worker; report
// jobs on the service worker. The service object lives until the process ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/bounded_queue.h"
#include "common/result.h"
#include "ncp/firmware_files.h"
#include "ncp/link.h"
#include "ncp/reports.h"
#include "ncp/service_state.h"
#include "ncp/xmodem.h"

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
    std::chrono::milliseconds settlePause = 3s;        // after the DFU result, before the reader resumes
    std::chrono::milliseconds portHandOverBound = 5s;  // taking the port from the reader
    XmodemOptions xmodem;
    std::size_t queueCapacity = 150;
};

class Service {
public:
    explicit Service(ServiceOptions options = {});
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Acquires the chip: opens the port, starts the reader, discovers the
    // chip, queues a firmware job when needed, starts the workers and, after
    // a recoverable failure, discovers once more after the retry wait.
    Err Init();
    // Stops the NCP worker (after its current job) and closes the port.
    void Stop();

    // The first steps of Init, for tools that drive the service themselves:
    // logs "Acquiring serial device", opens the port, resets the service
    // record and starts the reader.
    Err openPort();
    // Takes a port that is already open (a test double, a fuzzer's port)
    // and starts the reader on it; openPort() ends here.
    void attachPort(std::unique_ptr<Port> port);
    // Raises the completion counter and starts the NCP and service workers.
    void startWorkers();

    // Discovery of the chip; errors name the chip's status.
    Err socDiscovery();
    Err discoverSoc(SocInfo& soc);
    Err pingReq(SocInfo& soc);
    Err versionReq(SocInfo& soc);
    Err resetReq(SocInfo& soc);
    std::string GetFwVersion() const;

    // Bootloader and firmware update.
    Err socBtlStart();
    Err socDfuStart();
    Err flashNcp();
    Err uploadXmodem();
    Err waitDfuResult(std::chrono::milliseconds timeout);

    // Queues and workers.
    bool retrieJob(Job& job);
    // Puts a job on the NCP queue from the NCP worker itself: never waits.
    // What does not fit waits in an overflow list that the worker moves into
    // the queue as room frees up, so no job is lost and nothing deadlocks.
    void queueFromWorker(Job job);
    void workerNcp();
    void serviceWorker();
    // True once the NCP worker waits with nothing queued, retried or running.
    bool waitIdle(std::chrono::milliseconds bound);

    // Network discovery and the network and device jobs of the NCP worker.
    Result<std::shared_ptr<Network>> newNetwork();
    Err info(const std::shared_ptr<Network>& nwk);
    Err nwkDiscovery();
    void handleNetworkJob(Job& job);

    ServiceInfo& info() { return info_; }
    BoundedQueue<Job>& ncpQueue() { return ncpQueue_; }
    BoundedQueue<Job>& serviceQueue() { return serviceQueue_; }
    Reports& reports() { return reports_; }
    Link& link() { return *link_; }
    const ServiceOptions& options() const { return options_; }

private:
    void noteWorkerBusy(bool busy);
    bool drainOverflow();

    ServiceOptions options_;
    ServiceInfo info_;
    BoundedQueue<Job> ncpQueue_;
    BoundedQueue<Job> serviceQueue_;
    Reports reports_;
    std::unique_ptr<Port> port_;
    std::unique_ptr<Link> link_;

    std::atomic<bool> cancelled_{false};    // the cancellation signal; once given it stays given
    std::atomic<bool> stopWorkers_{false};  // set when the service object goes away (tests)
    std::atomic<bool> workerTaking_{false};
    std::mutex stateMutex_;
    std::condition_variable stateCv_;
    int running_ = 0;           // completion counter; guarded by stateMutex_
    bool workerBusy_ = false;   // guarded by stateMutex_
    int retriesInFlight_ = 0;   // guarded by stateMutex_
    std::deque<Job> overflow_;  // guarded by stateMutex_
    std::thread ncpWorker_;
    std::thread svcWorker_;
};

}  // namespace mp::ncp
