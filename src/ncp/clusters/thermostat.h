// The Thermostat cluster (0x0201): five attribute sets sharing one capability
// set. Values are stored as the chip reports them, without unit conversion.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "ncp/clusters/attribute_set.h"
#include "ncp/requester.h"

namespace mp::ncp {

struct tstatInfoAttrs {
    std::int16_t localTemp = 0;
    std::int16_t outdoorTemp = 0;
    std::uint8_t occupancy = 0;
    std::int16_t absMinHeatSetpointLimit = 0;
    std::int16_t absMaxHeatSetpointLimit = 0;
    std::int16_t absMinCoolSetpointLimit = 0;
    std::int16_t absMaxCoolSetpointLimit = 0;
    std::uint8_t piCoolingDemand = 0;
    std::uint8_t piHeatingDemand = 0;
    std::uint8_t hvacSystemTypeConfiguration = 0;
};

struct tstatSettingsAttrs {
    std::int8_t localTempCalibration = 0;
    std::int16_t occupiedCoolingSetpoint = 0;
    std::int16_t occupiedHeatingSetpoint = 0;
    std::int16_t unoccupiedCoolingSetpoint = 0;
    std::int16_t unoccupiedHeatingSetpoint = 0;
    std::int16_t minHeatSetpointLimit = 0;
    std::int16_t maxHeatSetpointLimit = 0;
    std::int16_t minCoolSetpointLimit = 0;
    std::int16_t maxCoolSetpointLimit = 0;
    std::int8_t minSetpointDeadBand = 0;
    std::uint8_t remoteSensing = 0;
    std::uint8_t controlSeqOfOperation = 0;
    std::uint8_t systemMode = 0;
    std::uint8_t alarmMask = 0;
    std::uint8_t tstatRunningMode = 0;
};

struct tstatScheduleAttrs {
    std::uint8_t startOfWeek = 0;
    std::uint8_t numberOfWeeklyTrans = 0;
    std::uint8_t numberOfDailyTrans = 0;
    std::uint8_t tempSetpointHold = 0;
    std::uint16_t tempSetpointHoldDuration = 0;
    std::uint8_t tstatProgOperationMode = 0;
    std::uint16_t tstatRunningState = 0;
};

struct tstatSetpointAttrs {
    std::uint8_t changeSource = 0;
    std::int16_t changeAmount = 0;
    std::int32_t changeSourceTimestamp = 0;
};

struct tstatACInfoAttrs {
    std::uint8_t acType = 0;
    std::uint16_t acCapacity = 0;
    std::uint8_t acRefrigerantType = 0;
    std::uint8_t acCompressorType = 0;
    std::uint32_t acErrorCode = 0;
    std::uint8_t acLouverPosition = 0;
    std::int16_t acCoilTemp = 0;
    std::uint8_t acCapacityFormat = 0;
};

struct Thermostat {
    static constexpr std::uint16_t kClusterId = 0x0201;

    std::uint16_t udid = 0;
    std::uint8_t endpoint = 0;
    Capabilities capabilities;  // filled from the flags of all five sets
    tstatInfoAttrs info;
    tstatSettingsAttrs settings;
    tstatScheduleAttrs schedule;
    tstatSetpointAttrs setpoint;
    tstatACInfoAttrs acinfo;

    // The five sets, in the order the constructor runs them.
    Err infoAttrsReq(Requester& requester);
    Err settingsAttrsReq(Requester& requester);
    Err scheduleAttrsReq(Requester& requester);
    Err setpointAttrsReq(Requester& requester);
    Err acinfoAttrsReq(Requester& requester);

    bool HasCapability(std::string_view name) const { return hasCapability(capabilities, name); }
    nlohmann::ordered_json toJson() const;
};

std::optional<Thermostat> newThermostat(Requester& requester, std::uint16_t udid, std::uint8_t endpoint);

}  // namespace mp::ncp
