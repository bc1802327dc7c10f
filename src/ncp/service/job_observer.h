// A watcher of the NCP worker's jobs: told when a job is queued, when the
// worker takes it and when the worker is done with it. A retry is queued
// while its failed attempt is still being handled, so "every queued job is
// finished" means that nothing is left to do. Tools use it to follow a
// network scan; the agent installs none.
//
// Called on the thread that queues (any) and on the NCP worker; calls for
// one job come in the order queued, started, finished.
#pragma once

#include "ncp/service/service_state.h"

namespace mp::ncp {

class JobObserver {
public:
    virtual ~JobObserver() = default;
    virtual void queued(const Job& job) = 0;
    virtual void started(const Job& job) = 0;
    virtual void finished(const Job& job) = 0;
    // The worker is about to wait for its next job (a stop request from now
    // on ends it with its "done" line).
    virtual void waiting() {}
};

}  // namespace mp::ncp
