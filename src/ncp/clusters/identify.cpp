/*
 * Builds an Identify record from its one attribute set and renders it as JSON through shared
 * helpers.
 */
#include "ncp/clusters/identify.h"

namespace mp::ncp {

std::optional<Identify> newIdentify(Requester& requester, std::uint16_t udid, std::uint8_t endpoint) {
    return discoverRecord<Identify>(requester, udid, endpoint);
}

nlohmann::ordered_json Identify::toJson() const { return recordJson(*this); }

}  // namespace mp::ncp
