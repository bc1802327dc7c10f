/*
 * Wires the Door Lock record to the shared attribute-set helpers: each of the five request methods
 * passes one table from doorlock.h and the record itself to requestAttrSet, newDoorLock builds a
 * record for one device endpoint, and toJson renders it.
 */
#include "ncp/clusters/doorlock.h"

namespace mp::ncp {

Err DoorLock::basicAttrsReq(Requester& requester) { return requestAttrSet(requester, doorlock::kBasic, *this); }
Err DoorLock::infoAttrsReq(Requester& requester) { return requestAttrSet(requester, doorlock::kInfo, *this); }
Err DoorLock::settingsAttrsReq(Requester& requester) { return requestAttrSet(requester, doorlock::kSettings, *this); }
Err DoorLock::securityAttrsReq(Requester& requester) { return requestAttrSet(requester, doorlock::kSecurity, *this); }
Err DoorLock::alarmsAttrsReq(Requester& requester) { return requestAttrSet(requester, doorlock::kAlarms, *this); }

std::optional<DoorLock> newDoorLock(Requester& requester, std::uint16_t udid, std::uint8_t endpoint) {
    return discoverRecord<DoorLock>(requester, udid, endpoint);
}

nlohmann::ordered_json DoorLock::toJson() const { return recordJson(*this); }

}  // namespace mp::ncp
