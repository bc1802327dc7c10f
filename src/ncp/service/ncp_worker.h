// The NCP worker: the one thread that runs the NCP queue's jobs, one at a
// time (firmware, network and device jobs), so that the chip traffic of one
// job never mixes with another's. It stops on the cancellation signal, seen
// only while it waits and after each job; the completion counter lets Stop
// wait for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ncp/firmware/firmware_update.h"
#include "ncp/service/ncp_queue.h"
#include "ncp/service/network_jobs.h"

namespace mp::ncp {

class NcpWorker {
public:
    NcpWorker(NcpQueue& queue, FirmwareUpdater& firmware, NetworkJobs& network)
        : queue_(queue), firmware_(firmware), network_(network) {}
    // Cancels and joins a started worker (the agent never gets here: it ends
    // with its process).
    ~NcpWorker();
    NcpWorker(const NcpWorker&) = delete;
    NcpWorker& operator=(const NcpWorker&) = delete;

    // Raises the completion counter and starts the thread; once.
    void start();
    // Gives the cancellation signal and waits until the worker has ended
    // (after the job in progress).
    void stop();

    // The worker's body (on its thread).
    void workerNcp();

private:
    NcpQueue& queue_;
    FirmwareUpdater& firmware_;
    NetworkJobs& network_;

    std::mutex mutex_;
    std::condition_variable cv_;
    int running_ = 0;                     // the completion counter; guarded by mutex_
    std::atomic<bool> cancelled_{false};  // the cancellation signal; once given it stays
    std::thread thread_;
};

}  // namespace mp::ncp
