/*
 * Builds the Basic record by discovering its single attribute set, and prints it in the shared
 * record JSON form.
 */
#include "ncp/clusters/basic.h"

namespace mp::ncp {

std::optional<Basic> newBasic(Requester& requester, std::uint16_t udid, std::uint8_t endpoint) {
    return discoverRecord<Basic>(requester, udid, endpoint);
}

nlohmann::ordered_json Basic::toJson() const { return recordJson(*this); }

}  // namespace mp::ncp
