/*
 * Connects the Level Control record to the shared helpers: one request method for its single set,
 * an endpoint constructor and JSON output.
 */
#include "ncp/clusters/levelctrl.h"

namespace mp::ncp {

Err LevelControl::lvlCtrlAttrsReq(Requester& requester) { return requestAttrSet(requester, levelctrl::kSet, *this); }

std::optional<LevelControl> newLevelControl(Requester& requester, std::uint16_t udid, std::uint8_t endpoint) {
    return discoverRecord<LevelControl>(requester, udid, endpoint);
}

nlohmann::ordered_json LevelControl::toJson() const { return recordJson(*this); }

}  // namespace mp::ncp
