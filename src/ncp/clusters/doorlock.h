// The Door Lock cluster (0x0101): five attribute sets sharing one capability set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "ncp/clusters/attribute_set.h"
#include "ncp/link/requester.h"

namespace mp::ncp {

// Values of the basic set. The first three rows in kBasicFields carry no flag bit or capability
// name; doorState through openPeriod take bits 3 to 6.
struct doorLockBasicAttrs {
    std::uint8_t lockState = 0;
    std::uint8_t lockType = 0;
    bool actuatorEnabled = false;
    std::uint8_t doorState = 0;
    // Four bytes, read from 6 to 9, so doorClosedEvents starts at 10.
    std::uint32_t doorOpenEvents = 0;
    std::uint32_t doorClosedEvents = 0;
    // Bytes 14 and 15 end the basic set: 14 + 2 gives the length 16 in kBasic.
    std::uint16_t openPeriod = 0;
};

// Limits from the info set; the members take flag bits 0 to 10 in declaration order, each with a
// capability name.
struct doorLockInfoAttrs {
    std::uint16_t numberOfLogRecordsSupported = 0;
    std::uint16_t numberOfTotalUsersSupported = 0;
    std::uint16_t numberOfPinUsersSupported = 0;
    std::uint16_t numberOfRfidUsersSupported = 0;
    std::uint8_t numberOfWeekDaySchedulesSupportedPerUSer = 0;
    std::uint8_t numberOfYearDaySchedulesSupportedPerUSer = 0;
    std::uint8_t numberOfHolidaySchedulesSupported = 0;
    std::uint8_t maxPinCodeLength = 0;
    std::uint8_t minPinCodeLength = 0;
    std::uint8_t maxRfidCodeLength = 0;
    std::uint8_t minRfidCodeLength = 0;
};

// Settings values; language is the only text row, read as a string from a fixed three-byte span.
struct doorLockSettingsAttrs {
    bool enableLogging = false;
    // Data byte 4 with width 3 covers bytes 4 to 6, so ledSettings sits at 7.
    std::string language;
    std::uint8_t ledSettings = 0;
    // Four bytes, 8 to 11; soundVolume follows at 12.
    std::uint32_t autoRelockTime = 0;
    std::uint8_t soundVolume = 0;
    std::uint8_t operatingMode = 0;
    std::uint16_t supportedOperatingModes = 0;
    std::uint16_t defaultConfigurationRegister = 0;
    bool enableLocalProgramming = false;
    bool enableOneTouchLocking = false;
    bool enableInsideStatusLed = false;
    bool enablePrivacyModeButton = false;
};

// Security values; flag bits 0 to 4 in declaration order, few enough for the one-byte flags field
// kSecurity declares.
struct doorLockSecurityAttrs {
    std::uint8_t wrongCodeEntryLimit = 0;
    std::uint8_t userCodeTemporaryDisableTime = 0;
    bool sendPinOverTheAir = false;
    bool requirePinForRfOperation = false;
    std::uint8_t zigbeeSecurityLevel = 0;
};

// Eight two-byte masks, flag bits 0 to 7 in declaration order.
struct doorLockAlarmsAttrs {
    std::uint16_t alarmMask = 0;
    std::uint16_t keypadOperationEventMask = 0;
    std::uint16_t rfOperationEventMask = 0;
    std::uint16_t manualOperationEventMask = 0;
    std::uint16_t rfidOperationEventMask = 0;
    std::uint16_t keypadProgrammingEventMask = 0;
    std::uint16_t rfProgrammingEventMask = 0;
    std::uint16_t rfidProgrammingEventMask = 0;
};

// A Door Lock record for one device (udid) and endpoint. Each AttributeSet below ties one value
// member to its table through .values and names it through .key.
struct DoorLock {
    static constexpr std::uint16_t kClusterId = 0x0101;

    std::uint16_t udid = 0;
    std::uint8_t endpoint = 0;
    Capabilities capabilities;
    doorLockBasicAttrs basic;
    doorLockInfoAttrs info;
    doorLockSettingsAttrs settings;
    doorLockSecurityAttrs security;
    // The member and the key in kAlarms are both alarm, while the method and the tables say
    // alarms.
    doorLockAlarmsAttrs alarm;

    // The five sets, in the order the constructor runs them.
    Err basicAttrsReq(Requester& requester);
    Err infoAttrsReq(Requester& requester);
    Err settingsAttrsReq(Requester& requester);
    Err securityAttrsReq(Requester& requester);
    Err alarmsAttrsReq(Requester& requester);

    // Takes capability names from the tables, such as "DoorState" or "MaxPINCodeLen", not member
    // names; rows with no capability name have nothing to ask for.
    bool HasCapability(std::string_view name) const { return hasCapability(capabilities, name); }
    nlohmann::ordered_json toJson() const;
    // The Get... text queries have no caller; toJson serves the tools.
};

// Built on discoverRecord<DoorLock> like the other cluster constructors; an empty optional means
// no record.
std::optional<DoorLock> newDoorLock(Requester& requester, std::uint16_t udid, std::uint8_t endpoint);

// The record's attribute sets as the chip answers them: a row per attribute
// (name, wire type, data byte, field, flag bit and capability name).
namespace doorlock {

// Flag bits 0 to 2 and 7 name nothing.
inline constexpr Field<doorLockBasicAttrs> kBasicFields[] = {
    attr::u8("lockState", 2, &doorLockBasicAttrs::lockState),
    attr::u8("lockType", 3, &doorLockBasicAttrs::lockType),
    attr::boolean("actuatorEnabled", 4, &doorLockBasicAttrs::actuatorEnabled),
    attr::u8("doorState", 5, &doorLockBasicAttrs::doorState, 3, "DoorState"),
    attr::u32("doorOpenEvents", 6, &doorLockBasicAttrs::doorOpenEvents, 4, "DoorOpenEvents"),
    attr::u32("doorClosedEvents", 10, &doorLockBasicAttrs::doorClosedEvents, 5, "DoorClosedEvents"),
    attr::u16("openPeriod", 14, &doorLockBasicAttrs::openPeriod, 6, "OpenPeriod"),
};

// Four two-byte counts at 3, 5, 7 and 9, then seven one-byte values at 11 to 17, so the rows end
// at 18, the length in kInfo.
inline constexpr Field<doorLockInfoAttrs> kInfoFields[] = {
    attr::u16("numberOfLogRecordsSupported", 3, &doorLockInfoAttrs::numberOfLogRecordsSupported, 0,
              "LogRecordsSupported"),
    attr::u16("numberOfTotalUsersSupported", 5, &doorLockInfoAttrs::numberOfTotalUsersSupported, 1,
              "TotalUsersSupported"),
    attr::u16("numberOfPinUsersSupported", 7, &doorLockInfoAttrs::numberOfPinUsersSupported, 2, "PINUsersSupported"),
    attr::u16("numberOfRfidUsersSupported", 9, &doorLockInfoAttrs::numberOfRfidUsersSupported, 3, "RFIDUsersSupported"),
    attr::u8("numberOfWeekDaySchedulesSupportedPerUSer", 11,
             &doorLockInfoAttrs::numberOfWeekDaySchedulesSupportedPerUSer, 4, "WeekDaySchedulesSupported"),
    attr::u8("numberOfYearDaySchedulesSupportedPerUSer", 12,
             &doorLockInfoAttrs::numberOfYearDaySchedulesSupportedPerUSer, 5, "YearDaySchedulesSupported"),
    attr::u8("numberOfHolidaySchedulesSupported", 13, &doorLockInfoAttrs::numberOfHolidaySchedulesSupported, 6,
             "HolidaySchedulesSupported"),
    attr::u8("maxPinCodeLength", 14, &doorLockInfoAttrs::maxPinCodeLength, 7, "MaxPINCodeLen"),
    attr::u8("minPinCodeLength", 15, &doorLockInfoAttrs::minPinCodeLength, 8, "MinPINCodeLen"),
    attr::u8("maxRfidCodeLength", 16, &doorLockInfoAttrs::maxRfidCodeLength, 9, "MaxRFIDCodeLen"),
    attr::u8("minRfidCodeLength", 17, &doorLockInfoAttrs::minRfidCodeLength, 10, "MinRFIDCodeLen"),
};

// The text row is the only one with a width: language takes 4 to 6. The four booleans at 18 to 21
// end the rows at 22, the length in kSettings.
inline constexpr Field<doorLockSettingsAttrs> kSettingsFields[] = {
    attr::boolean("enableLogging", 3, &doorLockSettingsAttrs::enableLogging, 0, "EnableLogging"),
    attr::text("language", 4, 3, &doorLockSettingsAttrs::language, 1, "Language"),
    attr::u8("ledSettings", 7, &doorLockSettingsAttrs::ledSettings, 2, "LEDSettings"),
    attr::u32("autoRelockTime", 8, &doorLockSettingsAttrs::autoRelockTime, 3, "AutoRelockTime"),
    attr::u8("soundVolume", 12, &doorLockSettingsAttrs::soundVolume, 4, "SoundVolume"),
    attr::u8("operatingMode", 13, &doorLockSettingsAttrs::operatingMode, 5, "OperatingMode"),
    attr::u16("supportedOperatingModes", 14, &doorLockSettingsAttrs::supportedOperatingModes, 6,
              "SupportedOperatingModes"),
    attr::u16("defaultConfigurationRegister", 16, &doorLockSettingsAttrs::defaultConfigurationRegister, 7,
              "DefaultConfigurationRegister"),
    attr::boolean("enableLocalProgramming", 18, &doorLockSettingsAttrs::enableLocalProgramming, 8, "LocalProgramming"),
    attr::boolean("enableOneTouchLocking", 19, &doorLockSettingsAttrs::enableOneTouchLocking, 9, "OneTouchLocking"),
    attr::boolean("enableInsideStatusLed", 20, &doorLockSettingsAttrs::enableInsideStatusLed, 10, "InsideStatusLED"),
    attr::boolean("enablePrivacyModeButton", 21, &doorLockSettingsAttrs::enablePrivacyModeButton, 11,
                  "PrivacyModeButton"),
};

// One byte each at 2 to 6, ending at 7; data starts at 2 because kSecurity has a one-byte flags
// field.
inline constexpr Field<doorLockSecurityAttrs> kSecurityFields[] = {
    attr::u8("wrongCodeEntryLimit", 2, &doorLockSecurityAttrs::wrongCodeEntryLimit, 0, "WrongCodeEntryLimit"),
    attr::u8("userCodeTemporaryDisableTime", 3, &doorLockSecurityAttrs::userCodeTemporaryDisableTime, 1,
             "UserCodeTemporaryDisableTime"),
    attr::boolean("sendPinOverTheAir", 4, &doorLockSecurityAttrs::sendPinOverTheAir, 2, "SendPINOverTheAir"),
    attr::boolean("requirePinForRfOperation", 5, &doorLockSecurityAttrs::requirePinForRfOperation, 3,
                  "RequirePINforRFOperation"),
    attr::u8("zigbeeSecurityLevel", 6, &doorLockSecurityAttrs::zigbeeSecurityLevel, 4, "ZigBeeSecurityLevel"),
};

// Masks at 3, 5, up to 17, each two bytes, ending at 19; data starts at 3 because kAlarms declares
// a two-byte flags field even though its bits stop at 7.
inline constexpr Field<doorLockAlarmsAttrs> kAlarmsFields[] = {
    attr::u16("alarmMask", 3, &doorLockAlarmsAttrs::alarmMask, 0, "AlarmMask"),
    attr::u16("keypadOperationEventMask", 5, &doorLockAlarmsAttrs::keypadOperationEventMask, 1,
              "KeypadOperationEventMask"),
    attr::u16("rfOperationEventMask", 7, &doorLockAlarmsAttrs::rfOperationEventMask, 2, "RFOperationEventMask"),
    attr::u16("manualOperationEventMask", 9, &doorLockAlarmsAttrs::manualOperationEventMask, 3,
              "ManualOperationEventMask"),
    attr::u16("rfidOperationEventMask", 11, &doorLockAlarmsAttrs::rfidOperationEventMask, 4, "RFIDOperationEventMask"),
    attr::u16("keypadProgrammingEventMask", 13, &doorLockAlarmsAttrs::keypadProgrammingEventMask, 5,
              "KeypadProgrammingEventMask"),
    attr::u16("rfProgrammingEventMask", 15, &doorLockAlarmsAttrs::rfProgrammingEventMask, 6, "RFProgrammingEventMask"),
    attr::u16("rfidProgrammingEventMask", 17, &doorLockAlarmsAttrs::rfidProgrammingEventMask, 7,
              "RFIDProgrammingEventMask"),
};

// All five door lock requests share 0x25 and differ in the second byte, 0x00 to 0x04. One flags
// byte suffices because the named bits stop at 6, and the length 16 ends just after openPeriod.
inline constexpr AttributeSet<DoorLock, doorLockBasicAttrs> kBasic{
    .request = {0x25, 0x00, 10, 16, "Failed to discover door lock basic attributes",
                "Failed to discover Door Lock basic attribute set", FlagsField::U8},
    .fields = kBasicFields,
    .key = "basic",
    .values = &DoorLock::basic,
};

// Flag bits reach 10, past one byte, so the flags field is U16 and data starts at 3; 18 ends just
// after minRfidCodeLength at 17.
inline constexpr AttributeSet<DoorLock, doorLockInfoAttrs> kInfo{
    .request = {0x25, 0x01, 10, 18, "Failed to discover door lock info attributes",
                "Failed to discover Door Lock info attribute set", FlagsField::U16},
    .fields = kInfoFields,
    .key = "info",
    .values = &DoorLock::info,
};

// Flag bits reach 11, so U16 flags again; 22 ends after the last boolean at 21.
inline constexpr AttributeSet<DoorLock, doorLockSettingsAttrs> kSettings{
    .request = {0x25, 0x02, 10, 22, "Failed to discover door lock settings attributes",
                "Failed to discover Door Lock settings attribute set", FlagsField::U16},
    .fields = kSettingsFields,
    .key = "settings",
    .values = &DoorLock::settings,
};

// Five flag bits fit one byte; 7 ends after zigbeeSecurityLevel at 6.
inline constexpr AttributeSet<DoorLock, doorLockSecurityAttrs> kSecurity{
    .request = {0x25, 0x03, 10, 7, "Failed to discover door lock security attributes",
                "Failed to discover Door Lock security attribute set", FlagsField::U8},
    .fields = kSecurityFields,
    .key = "security",
    .values = &DoorLock::security,
};

// Uses U16 flags though its bits stop at 7; 19 ends after the last mask at 17 and 18.
inline constexpr AttributeSet<DoorLock, doorLockAlarmsAttrs> kAlarms{
    .request = {0x25, 0x04, 10, 19, "Failed to discover door lock alarms attributes",
                "Failed to discover Door Lock alarms attribute set", FlagsField::U16},
    .fields = kAlarmsFields,
    .key = "alarm",
    .values = &DoorLock::alarm,
};

}  // namespace doorlock

// Lists the five door lock sets in the same order as the request methods declared on DoorLock.
template <>
inline constexpr auto attrSetsOf<DoorLock> =
    std::tuple{doorlock::kBasic, doorlock::kInfo, doorlock::kSettings, doorlock::kSecurity, doorlock::kAlarms};

}  // namespace mp::ncp
