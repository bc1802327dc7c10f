// The NCP service's parts over one open port, wired together: the records
// and queues they share, the link with its reader, SoC discovery, the
// firmware update and the network jobs. The service builds them when Init
// opens the port; tools and tests that drive one part themselves build them
// on a port of their own. The workers are not part of them.
//
// Threads: the reader runs from construction until the port is closed (or
// the parts are destroyed); each part says which threads use it.
#pragma once

#include <memory>

#include "common/bounded_queue.h"
#include "common/result.h"
#include "ncp/firmware/firmware_update.h"
#include "ncp/link/link.h"
#include "ncp/link/serial_port.h"
#include "ncp/service/ncp_queue.h"
#include "ncp/service/network_jobs.h"
#include "ncp/service/reports.h"
#include "ncp/service/service_options.h"
#include "ncp/service/service_state.h"
#include "ncp/service/soc.h"

namespace mp::ncp {

struct ServiceParts {
    // Takes the open port and starts the reader on it.
    ServiceParts(std::unique_ptr<Port> openPort, const ServiceOptions& options);
    // Opens options.device first; the open error if that fails.
    static Result<std::unique_ptr<ServiceParts>> open(const ServiceOptions& options);
    ServiceParts(const ServiceParts&) = delete;
    ServiceParts& operator=(const ServiceParts&) = delete;

    // Declared in the order they are made; destroyed the other way round:
    // the parts that talk to the chip, then the link (closes the port and
    // ends the reader), then what they shared.
    std::unique_ptr<Port> port;
    ServiceInfo info;
    NcpQueue ncpQueue;
    BoundedQueue<Job> serviceQueue;
    Reports reports;
    Link link;
    SocDiscovery soc;
    FirmwareUpdater firmware;
    NetworkJobs network;
};

}  // namespace mp::ncp
