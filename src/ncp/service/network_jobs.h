// The network side of the NCP worker: network discovery (the co-processor's
// network information, the summary line, one "device.new" job per listed
// device) and the device jobs (interview of new and re-activated devices
// with retries, removal of devices that left), with their reports.
//
// Runs on the NCP worker only; the registry it changes is read by the
// service worker and by tools, which only ever see whole device records.
#pragma once

#include <memory>

#include "common/result.h"
#include "ncp/link/requester.h"
#include "ncp/service/ncp_queue.h"
#include "ncp/service/network.h"
#include "ncp/service/reports.h"
#include "ncp/service/service_state.h"

namespace mp::ncp {

class NetworkJobs {
public:
    NetworkJobs(Requester& link, ServiceInfo& info, NcpQueue& queue, Reports& reports)
        : link_(link), info_(info), queue_(queue), reports_(reports) {}

    Result<std::shared_ptr<Network>> newNetwork();
    // Refreshes the record from the co-processor and queues the device jobs.
    Err info(const std::shared_ptr<Network>& nwk);
    Err nwkDiscovery();

    // "nwk.discovery", "device.new" and "device.leave".
    void handle(Job& job);

private:
    void deviceNew(Job& job, const std::shared_ptr<Network>& current);

    Requester& link_;
    ServiceInfo& info_;
    NcpQueue& queue_;
    Reports& reports_;
};

}  // namespace mp::ncp
