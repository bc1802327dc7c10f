#include "ncp/clusters/thermostat.h"

namespace mp::ncp {
namespace {

constexpr CapabilityBit kInfoBits[] = {
    {0x0001, "LocalTemperature"},
    {0x0002, "OutdoorTemperature"},
    {0x0004, "Occupancy"},
    {0x0008, "AbsMinHeatSetpointLimit"},
    {0x0010, "AbsMaxHeatSetpointLimit"},
    {0x0020, "AbsMinCoolSetpointLimit"},
    {0x0040, "AbsMaxCoolSetpointLimit"},
    {0x0080, "PICoolingDemand"},
    {0x0100, "PIHeatingDemand"},
    {0x0200, "HVACSystemTypeConfiguration"},
};

// Bit 15 names nothing.
constexpr CapabilityBit kSettingsBits[] = {
    {0x0001, "LocalTemperatureCalibration"},
    {0x0002, "OccupiedCoolingSetpoint"},
    {0x0004, "OccupiedHeatingSetpoint"},
    {0x0008, "UnoccupiedCoolingSetpoint"},
    {0x0010, "UnoccupiedHeatingSetpoint"},
    {0x0020, "MinHeatSetpointLimit"},
    {0x0040, "MaxHeatSetpointLimit"},
    {0x0080, "MinCoolSetpointLimit"},
    {0x0100, "MaxCoolSetpointLimit"},
    {0x0200, "MinSetpointDeadBand"},
    {0x0400, "RemoteSensing"},
    {0x0800, "ControlSequenceOfOperation"},
    {0x1000, "SystemMode"},
    {0x2000, "AlarmMask"},
    {0x4000, "ThermostatRunningMode"},
};

constexpr CapabilityBit kScheduleBits[] = {
    {0x0001, "StartOfWeek"},
    {0x0002, "NumberOfWeeklyTransitions"},
    {0x0004, "NumberOfDailyTransitions"},
    {0x0008, "TemperatureSetpointHold"},
    {0x0010, "TemperatureSetpointHoldDuration"},
    {0x0020, "ThermostatProgrammingOperationMode"},
    {0x0040, "ThermostatRunningState"},
};

constexpr CapabilityBit kSetpointBits[] = {
    {0x0001, "SetpointChangeSource"},
    {0x0002, "SetpointChangeAmount"},
    {0x0004, "SetpointChangeSourceTimestamp"},
};

constexpr CapabilityBit kACInfoBits[] = {
    {0x01, "ACType"},      {0x02, "ACCapacity"},       {0x04, "ACRefrigerantType"}, {0x08, "ACCompressorType"},
    {0x10, "ACErrorCode"}, {0x20, "ACLouverPosition"}, {0x40, "ACCoilTemperature"}, {0x80, "ACCapacityFormat"},
};

constexpr AttrSet kInfo{0x28,
                        0x00,
                        10,
                        19,
                        "Failed to discover thermostat info attributes",
                        "Failed to discover Thermostat info attribute set",
                        FlagsField::U16,
                        kInfoBits};
constexpr AttrSet kSettings{0x28,
                            0x01,
                            10,
                            26,
                            "Failed to discover thermostat settings attributes",
                            "Failed to discover Thermostat settings attribute set",
                            FlagsField::U16,
                            kSettingsBits};
constexpr AttrSet kSchedule{0x28,
                            0x02,
                            10,
                            12,
                            "Failed to discover thermostat schedule attributes",
                            "Failed to discover Thermostat schedule attribute set",
                            FlagsField::U16,
                            kScheduleBits};
constexpr AttrSet kSetpoint{0x28,
                            0x03,
                            10,
                            10,
                            "Failed to discover thermostat setpoint attributes",
                            "Failed to discover Thermostat setpoint attribute set",
                            FlagsField::U16,
                            kSetpointBits};
// The AC information set alone has a one-byte flags field.
constexpr AttrSet kACInfo{0x28,
                          0x04,
                          10,
                          15,
                          "Failed to discover thermostat AC information attributes",
                          "Failed to discover Thermostat acinfo attribute set",
                          FlagsField::U8,
                          kACInfoBits};

}  // namespace

Err Thermostat::infoAttrsReq(Requester& requester) {
    return requestAttrSet(requester, kInfo, udid, endpoint, &capabilities, info, [](ByteReader& r, tstatInfoAttrs& v) {
        r.skip(2)  // flags
            .i16(v.localTemp)
            .i16(v.outdoorTemp)
            .u8(v.occupancy)
            .i16(v.absMinHeatSetpointLimit)
            .i16(v.absMaxHeatSetpointLimit)
            .i16(v.absMinCoolSetpointLimit)
            .i16(v.absMaxCoolSetpointLimit)
            .u8(v.piCoolingDemand)
            .u8(v.piHeatingDemand)
            .u8(v.hvacSystemTypeConfiguration);
    });
}

Err Thermostat::settingsAttrsReq(Requester& requester) {
    return requestAttrSet(requester, kSettings, udid, endpoint, &capabilities, settings,
                          [](ByteReader& r, tstatSettingsAttrs& v) {
                              r.skip(2)  // flags
                                  .i8(v.localTempCalibration)
                                  .i16(v.occupiedCoolingSetpoint)
                                  .i16(v.occupiedHeatingSetpoint)
                                  .i16(v.unoccupiedCoolingSetpoint)
                                  .i16(v.unoccupiedHeatingSetpoint)
                                  .i16(v.minHeatSetpointLimit)
                                  .i16(v.maxHeatSetpointLimit)
                                  .i16(v.minCoolSetpointLimit)
                                  .i16(v.maxCoolSetpointLimit)
                                  .i8(v.minSetpointDeadBand)
                                  .u8(v.remoteSensing)
                                  .u8(v.controlSeqOfOperation)
                                  .u8(v.systemMode)
                                  .u8(v.alarmMask)
                                  .u8(v.tstatRunningMode);
                          });
}

Err Thermostat::scheduleAttrsReq(Requester& requester) {
    return requestAttrSet(requester, kSchedule, udid, endpoint, &capabilities, schedule,
                          [](ByteReader& r, tstatScheduleAttrs& v) {
                              r.skip(2)  // flags
                                  .u8(v.startOfWeek)
                                  .u8(v.numberOfWeeklyTrans)
                                  .u8(v.numberOfDailyTrans)
                                  .u8(v.tempSetpointHold)
                                  .u16(v.tempSetpointHoldDuration)
                                  .u8(v.tstatProgOperationMode)
                                  .u16(v.tstatRunningState);
                          });
}

Err Thermostat::setpointAttrsReq(Requester& requester) {
    return requestAttrSet(requester, kSetpoint, udid, endpoint, &capabilities, setpoint,
                          [](ByteReader& r, tstatSetpointAttrs& v) {
                              r.skip(2)  // flags
                                  .u8(v.changeSource)
                                  .i16(v.changeAmount)
                                  .i32(v.changeSourceTimestamp);
                          });
}

Err Thermostat::acinfoAttrsReq(Requester& requester) {
    return requestAttrSet(requester, kACInfo, udid, endpoint, &capabilities, acinfo,
                          [](ByteReader& r, tstatACInfoAttrs& v) {
                              r.skip(1)  // flags
                                  .u8(v.acType)
                                  .u16(v.acCapacity)
                                  .u8(v.acRefrigerantType)
                                  .u8(v.acCompressorType)
                                  .u32(v.acErrorCode)
                                  .u8(v.acLouverPosition)
                                  .i16(v.acCoilTemp)
                                  .u8(v.acCapacityFormat);
                          });
}

std::optional<Thermostat> newThermostat(Requester& requester, std::uint16_t udid, std::uint8_t endpoint) {
    Thermostat rec;
    rec.udid = udid;
    rec.endpoint = endpoint;
    if (!setDiscovered(rec.infoAttrsReq(requester), kInfo) ||
        !setDiscovered(rec.settingsAttrsReq(requester), kSettings) ||
        !setDiscovered(rec.scheduleAttrsReq(requester), kSchedule) ||
        !setDiscovered(rec.setpointAttrsReq(requester), kSetpoint) ||
        !setDiscovered(rec.acinfoAttrsReq(requester), kACInfo))
        return std::nullopt;
    return rec;
}

nlohmann::ordered_json Thermostat::toJson() const {
    const auto& i = info;
    const auto& s = settings;
    const auto& c = schedule;
    const auto& p = setpoint;
    const auto& a = acinfo;
    return {
        {"udid", udid},
        {"endpoint", endpoint},
        {"capabilities", capabilitiesJson(capabilities)},
        {"info",
         {{"localTemp", i.localTemp},
          {"outdoorTemp", i.outdoorTemp},
          {"occupancy", i.occupancy},
          {"absMinHeatSetpointLimit", i.absMinHeatSetpointLimit},
          {"absMaxHeatSetpointLimit", i.absMaxHeatSetpointLimit},
          {"absMinCoolSetpointLimit", i.absMinCoolSetpointLimit},
          {"absMaxCoolSetpointLimit", i.absMaxCoolSetpointLimit},
          {"piCoolingDemand", i.piCoolingDemand},
          {"piHeatingDemand", i.piHeatingDemand},
          {"hvacSystemTypeConfiguration", i.hvacSystemTypeConfiguration}}},
        {"settings",
         {{"localTempCalibration", s.localTempCalibration},
          {"occupiedCoolingSetpoint", s.occupiedCoolingSetpoint},
          {"occupiedHeatingSetpoint", s.occupiedHeatingSetpoint},
          {"unoccupiedCoolingSetpoint", s.unoccupiedCoolingSetpoint},
          {"unoccupiedHeatingSetpoint", s.unoccupiedHeatingSetpoint},
          {"minHeatSetpointLimit", s.minHeatSetpointLimit},
          {"maxHeatSetpointLimit", s.maxHeatSetpointLimit},
          {"minCoolSetpointLimit", s.minCoolSetpointLimit},
          {"maxCoolSetpointLimit", s.maxCoolSetpointLimit},
          {"minSetpointDeadBand", s.minSetpointDeadBand},
          {"remoteSensing", s.remoteSensing},
          {"controlSeqOfOperation", s.controlSeqOfOperation},
          {"systemMode", s.systemMode},
          {"alarmMask", s.alarmMask},
          {"tstatRunningMode", s.tstatRunningMode}}},
        {"schedule",
         {{"startOfWeek", c.startOfWeek},
          {"numberOfWeeklyTrans", c.numberOfWeeklyTrans},
          {"numberOfDailyTrans", c.numberOfDailyTrans},
          {"tempSetpointHold", c.tempSetpointHold},
          {"tempSetpointHoldDuration", c.tempSetpointHoldDuration},
          {"tstatProgOperationMode", c.tstatProgOperationMode},
          {"tstatRunningState", c.tstatRunningState}}},
        {"setpoint",
         {{"changeSource", p.changeSource},
          {"changeAmount", p.changeAmount},
          {"changeSourceTimestamp", p.changeSourceTimestamp}}},
        {"acinfo",
         {{"acType", a.acType},
          {"acCapacity", a.acCapacity},
          {"acRefrigerantType", a.acRefrigerantType},
          {"acCompressorType", a.acCompressorType},
          {"acErrorCode", a.acErrorCode},
          {"acLouverPosition", a.acLouverPosition},
          {"acCoilTemp", a.acCoilTemp},
          {"acCapacityFormat", a.acCapacityFormat}}},
    };
}

}  // namespace mp::ncp
