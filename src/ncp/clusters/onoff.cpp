/*
 * Connects the On/Off record to the shared helpers: its set's request method, an endpoint
 * constructor and JSON output.
 */
#include "ncp/clusters/onoff.h"

namespace mp::ncp {

Err OnOff::onOffAttrReq(Requester& requester) { return requestAttrSet(requester, onoff::kSet, *this); }

std::optional<OnOff> newOnOff(Requester& requester, std::uint16_t udid, std::uint8_t endpoint) {
    return discoverRecord<OnOff>(requester, udid, endpoint);
}

nlohmann::ordered_json OnOff::toJson() const { return recordJson(*this); }

}  // namespace mp::ncp
