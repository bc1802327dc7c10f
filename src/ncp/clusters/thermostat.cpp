/*
 * Binds each of the five Thermostat request methods to its descriptor, kInfo through kACInfo, and
 * hands that descriptor, with the record itself, to requestAttrSet. newThermostat and toJson
 * likewise pass the work to the generic discoverRecord and recordJson. As a result, this file
 * holds no byte offsets or field names of its own.
 */
#include "ncp/clusters/thermostat.h"

namespace mp::ncp {

Err Thermostat::infoAttrsReq(Requester& requester) { return requestAttrSet(requester, thermostat::kInfo, *this); }
Err Thermostat::settingsAttrsReq(Requester& requester) {
    return requestAttrSet(requester, thermostat::kSettings, *this);
}
Err Thermostat::scheduleAttrsReq(Requester& requester) {
    return requestAttrSet(requester, thermostat::kSchedule, *this);
}
Err Thermostat::setpointAttrsReq(Requester& requester) {
    return requestAttrSet(requester, thermostat::kSetpoint, *this);
}
Err Thermostat::acinfoAttrsReq(Requester& requester) { return requestAttrSet(requester, thermostat::kACInfo, *this); }

std::optional<Thermostat> newThermostat(Requester& requester, std::uint16_t udid, std::uint8_t endpoint) {
    return discoverRecord<Thermostat>(requester, udid, endpoint);
}

nlohmann::ordered_json Thermostat::toJson() const { return recordJson(*this); }

}  // namespace mp::ncp
