// Discovery of the chip: ping, version (checked against the shipped
// firmware's version file), reset. Its error names the chip's status; the
// start-up decides on "NO_IMAGE_AVAILABLE" and "INVALID_IMAGE".
//
// Runs on the start-up thread (and on tools' main threads); talks to the chip
// only through sendSync.
#pragma once

#include <string>

#include "common/result.h"
#include "ncp/link/requester.h"
#include "ncp/service/service_state.h"

namespace mp::ncp {

class SocDiscovery {
public:
    SocDiscovery(Requester& link, ServiceInfo& info, std::string firmwareDir)
        : link_(link), info_(info), firmwareDir_(std::move(firmwareDir)) {}

    // A new chip record, ping and version; then the version line and the
    // reset (fatal "Failed to reset SoC" if it fails).
    Err socDiscovery();
    Err discoverSoc(SocInfo& soc);
    Err pingReq(SocInfo& soc);
    Err versionReq(SocInfo& soc);
    Err resetReq(SocInfo& soc);
    // The current chip record's firmware version ("1.2.3"), empty without one.
    std::string GetFwVersion() const;

private:
    Requester& link_;
    ServiceInfo& info_;
    const std::string firmwareDir_;
};

}  // namespace mp::ncp
