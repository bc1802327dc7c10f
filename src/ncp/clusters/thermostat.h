// The Thermostat cluster (0x0201): five attribute sets sharing one capability
// set. Values are stored as the chip reports them, without unit conversion.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "ncp/clusters/attribute_set.h"
#include "ncp/link/requester.h"

namespace mp::ncp {

// Filled by kInfoFields: temperatures and setpoint limits are signed 16-bit values, while
// occupancy, the two demands and the system type are single bytes. Each member starts at 0, and
// its data byte and flag bit come from its row in the table, not from its place here.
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

// Filled by kSettingsFields. Its data starts at byte 3 with the one-byte signed calibration, so
// the eight 16-bit setpoints and limits take bytes 4-19. The signed dead band sits at 20, and the
// five single-byte modes and masks take 21-25, using flag bits 0-14 in row order.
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

// Filled by kScheduleFields. The two 16-bit members, the hold duration and the running state, each
// take two data bytes; every other member takes one.
struct tstatScheduleAttrs {
    std::uint8_t startOfWeek = 0;
    std::uint8_t numberOfWeeklyTrans = 0;
    std::uint8_t numberOfDailyTrans = 0;
    std::uint8_t tempSetpointHold = 0;
    std::uint16_t tempSetpointHoldDuration = 0;
    std::uint8_t tstatProgOperationMode = 0;
    std::uint16_t tstatRunningState = 0;
};

// Filled by kSetpointFields. changeSourceTimestamp is a signed 32-bit value, unlike the unsigned
// widths used for most other counters here.
struct tstatSetpointAttrs {
    std::uint8_t changeSource = 0;
    std::int16_t changeAmount = 0;
    std::int32_t changeSourceTimestamp = 0;
};

// Filled by kACInfoFields, whose data starts at byte 2: acType 2, acCapacity 3-4, refrigerant 5,
// compressor 6, the 32-bit error code 7-10, louver 11, coil temperature 12-13 and capacity format
// 14. Flag bits 0-7 use up the whole one-byte flags field.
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

// One record holds all five attribute sets of the cluster, plus the capability set they share.
// Each request method fills one member through its descriptor in the thermostat namespace, and
// HasCapability and toJson read the record as filled so far.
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

    // Names are the last column of the field tables, such as "LocalTemperature" or
    // "ACCoilTemperature". Flag bits restart at 0 in each set, so only the name tells the sets
    // apart.
    bool HasCapability(std::string_view name) const { return hasCapability(capabilities, name); }
    nlohmann::ordered_json toJson() const;
};

std::optional<Thermostat> newThermostat(Requester& requester, std::uint16_t udid, std::uint8_t endpoint);

// The record's attribute sets as the chip answers them: a row per attribute
// (name, wire type, data byte, field, flag bit and capability name).
namespace thermostat {

// Data runs back to back from byte 3, each value as wide as its helper. localTemp takes 3-4,
// outdoorTemp 5-6, occupancy 7, the four absolute limits 8-15, and the two demands and the system
// type 16, 17 and 18. Flag bits run 0-9 in row order. A new row takes the next free byte and bit,
// and a helper whose width matches its member's type.
inline constexpr Field<tstatInfoAttrs> kInfoFields[] = {
    attr::i16("localTemp", 3, &tstatInfoAttrs::localTemp, 0, "LocalTemperature"),
    attr::i16("outdoorTemp", 5, &tstatInfoAttrs::outdoorTemp, 1, "OutdoorTemperature"),
    attr::u8("occupancy", 7, &tstatInfoAttrs::occupancy, 2, "Occupancy"),
    attr::i16("absMinHeatSetpointLimit", 8, &tstatInfoAttrs::absMinHeatSetpointLimit, 3, "AbsMinHeatSetpointLimit"),
    attr::i16("absMaxHeatSetpointLimit", 10, &tstatInfoAttrs::absMaxHeatSetpointLimit, 4, "AbsMaxHeatSetpointLimit"),
    attr::i16("absMinCoolSetpointLimit", 12, &tstatInfoAttrs::absMinCoolSetpointLimit, 5, "AbsMinCoolSetpointLimit"),
    attr::i16("absMaxCoolSetpointLimit", 14, &tstatInfoAttrs::absMaxCoolSetpointLimit, 6, "AbsMaxCoolSetpointLimit"),
    attr::u8("piCoolingDemand", 16, &tstatInfoAttrs::piCoolingDemand, 7, "PICoolingDemand"),
    attr::u8("piHeatingDemand", 17, &tstatInfoAttrs::piHeatingDemand, 8, "PIHeatingDemand"),
    attr::u8("hvacSystemTypeConfiguration", 18, &tstatInfoAttrs::hvacSystemTypeConfiguration, 9,
             "HVACSystemTypeConfiguration"),
};

// Flag bit 15 names nothing.
inline constexpr Field<tstatSettingsAttrs> kSettingsFields[] = {
    attr::i8("localTempCalibration", 3, &tstatSettingsAttrs::localTempCalibration, 0, "LocalTemperatureCalibration"),
    attr::i16("occupiedCoolingSetpoint", 4, &tstatSettingsAttrs::occupiedCoolingSetpoint, 1, "OccupiedCoolingSetpoint"),
    attr::i16("occupiedHeatingSetpoint", 6, &tstatSettingsAttrs::occupiedHeatingSetpoint, 2, "OccupiedHeatingSetpoint"),
    attr::i16("unoccupiedCoolingSetpoint", 8, &tstatSettingsAttrs::unoccupiedCoolingSetpoint, 3,
              "UnoccupiedCoolingSetpoint"),
    attr::i16("unoccupiedHeatingSetpoint", 10, &tstatSettingsAttrs::unoccupiedHeatingSetpoint, 4,
              "UnoccupiedHeatingSetpoint"),
    attr::i16("minHeatSetpointLimit", 12, &tstatSettingsAttrs::minHeatSetpointLimit, 5, "MinHeatSetpointLimit"),
    attr::i16("maxHeatSetpointLimit", 14, &tstatSettingsAttrs::maxHeatSetpointLimit, 6, "MaxHeatSetpointLimit"),
    attr::i16("minCoolSetpointLimit", 16, &tstatSettingsAttrs::minCoolSetpointLimit, 7, "MinCoolSetpointLimit"),
    attr::i16("maxCoolSetpointLimit", 18, &tstatSettingsAttrs::maxCoolSetpointLimit, 8, "MaxCoolSetpointLimit"),
    attr::i8("minSetpointDeadBand", 20, &tstatSettingsAttrs::minSetpointDeadBand, 9, "MinSetpointDeadBand"),
    attr::u8("remoteSensing", 21, &tstatSettingsAttrs::remoteSensing, 10, "RemoteSensing"),
    attr::u8("controlSeqOfOperation", 22, &tstatSettingsAttrs::controlSeqOfOperation, 11, "ControlSequenceOfOperation"),
    attr::u8("systemMode", 23, &tstatSettingsAttrs::systemMode, 12, "SystemMode"),
    attr::u8("alarmMask", 24, &tstatSettingsAttrs::alarmMask, 13, "AlarmMask"),
    attr::u8("tstatRunningMode", 25, &tstatSettingsAttrs::tstatRunningMode, 14, "ThermostatRunningMode"),
};

// startOfWeek 3, the two transition counts 4 and 5, the hold flag 6, the 16-bit hold duration 7-8,
// the programming mode 9 and the 16-bit running state 10-11, with flag bits 0-6.
inline constexpr Field<tstatScheduleAttrs> kScheduleFields[] = {
    attr::u8("startOfWeek", 3, &tstatScheduleAttrs::startOfWeek, 0, "StartOfWeek"),
    attr::u8("numberOfWeeklyTrans", 4, &tstatScheduleAttrs::numberOfWeeklyTrans, 1, "NumberOfWeeklyTransitions"),
    attr::u8("numberOfDailyTrans", 5, &tstatScheduleAttrs::numberOfDailyTrans, 2, "NumberOfDailyTransitions"),
    attr::u8("tempSetpointHold", 6, &tstatScheduleAttrs::tempSetpointHold, 3, "TemperatureSetpointHold"),
    attr::u16("tempSetpointHoldDuration", 7, &tstatScheduleAttrs::tempSetpointHoldDuration, 4,
              "TemperatureSetpointHoldDuration"),
    attr::u8("tstatProgOperationMode", 9, &tstatScheduleAttrs::tstatProgOperationMode, 5,
             "ThermostatProgrammingOperationMode"),
    attr::u16("tstatRunningState", 10, &tstatScheduleAttrs::tstatRunningState, 6, "ThermostatRunningState"),
};

// changeSource sits at 3, the signed amount at 4-5 and the signed 32-bit timestamp at 6-9, with
// flag bits 0-2.
inline constexpr Field<tstatSetpointAttrs> kSetpointFields[] = {
    attr::u8("changeSource", 3, &tstatSetpointAttrs::changeSource, 0, "SetpointChangeSource"),
    attr::i16("changeAmount", 4, &tstatSetpointAttrs::changeAmount, 1, "SetpointChangeAmount"),
    attr::i32("changeSourceTimestamp", 6, &tstatSetpointAttrs::changeSourceTimestamp, 2,
              "SetpointChangeSourceTimestamp"),
};

// The AC information set alone has a one-byte flags field: its values start
// at data byte 2.
inline constexpr Field<tstatACInfoAttrs> kACInfoFields[] = {
    attr::u8("acType", 2, &tstatACInfoAttrs::acType, 0, "ACType"),
    attr::u16("acCapacity", 3, &tstatACInfoAttrs::acCapacity, 1, "ACCapacity"),
    attr::u8("acRefrigerantType", 5, &tstatACInfoAttrs::acRefrigerantType, 2, "ACRefrigerantType"),
    attr::u8("acCompressorType", 6, &tstatACInfoAttrs::acCompressorType, 3, "ACCompressorType"),
    attr::u32("acErrorCode", 7, &tstatACInfoAttrs::acErrorCode, 4, "ACErrorCode"),
    attr::u8("acLouverPosition", 11, &tstatACInfoAttrs::acLouverPosition, 5, "ACLouverPosition"),
    attr::i16("acCoilTemp", 12, &tstatACInfoAttrs::acCoilTemp, 6, "ACCoilTemperature"),
    attr::u8("acCapacityFormat", 14, &tstatACInfoAttrs::acCapacityFormat, 7, "ACCapacityFormat"),
};

// All five thermostat descriptors share 0x28 as their first request byte and differ in the second:
// 0x00 for info up to 0x04 for acinfo, in declaration order. Each also gives two failure texts,
// its field table, a key equal to the member name and a pointer to the Thermostat member it fills.
inline constexpr AttributeSet<Thermostat, tstatInfoAttrs> kInfo{
    .request = {0x28, 0x00, 10, 19, "Failed to discover thermostat info attributes",
                "Failed to discover Thermostat info attribute set", FlagsField::U16},
    .fields = kInfoFields,
    .key = "info",
    .values = &Thermostat::info,
};

// A two-byte flags field, like info's. Its table uses bits 0-14.
inline constexpr AttributeSet<Thermostat, tstatSettingsAttrs> kSettings{
    .request = {0x28, 0x01, 10, 26, "Failed to discover thermostat settings attributes",
                "Failed to discover Thermostat settings attribute set", FlagsField::U16},
    .fields = kSettingsFields,
    .key = "settings",
    .values = &Thermostat::settings,
};

// Request byte 0x02, with flag bits 0-6 used.
inline constexpr AttributeSet<Thermostat, tstatScheduleAttrs> kSchedule{
    .request = {0x28, 0x02, 10, 12, "Failed to discover thermostat schedule attributes",
                "Failed to discover Thermostat schedule attribute set", FlagsField::U16},
    .fields = kScheduleFields,
    .key = "schedule",
    .values = &Thermostat::schedule,
};

// Request byte 0x03, with flag bits 0-2 used.
inline constexpr AttributeSet<Thermostat, tstatSetpointAttrs> kSetpoint{
    .request = {0x28, 0x03, 10, 10, "Failed to discover thermostat setpoint attributes",
                "Failed to discover Thermostat setpoint attribute set", FlagsField::U16},
    .fields = kSetpointFields,
    .key = "setpoint",
    .values = &Thermostat::setpoint,
};

// FlagsField::U8 must change together with the offsets in kACInfoFields, which start one byte
// earlier than in the other four tables.
inline constexpr AttributeSet<Thermostat, tstatACInfoAttrs> kACInfo{
    .request = {0x28, 0x04, 10, 15, "Failed to discover thermostat AC information attributes",
                "Failed to discover Thermostat acinfo attribute set", FlagsField::U8},
    .fields = kACInfoFields,
    .key = "acinfo",
    .values = &Thermostat::acinfo,
};

}  // namespace thermostat

// Lists the five descriptors in the same order as the request methods. A set left out of this
// tuple is invisible to any code that walks attrSetsOf<Thermostat>, so a new set needs an entry
// here as well as its own request method.
template <>
inline constexpr auto attrSetsOf<Thermostat> = std::tuple{
    thermostat::kInfo, thermostat::kSettings, thermostat::kSchedule, thermostat::kSetpoint, thermostat::kACInfo};

}  // namespace mp::ncp
