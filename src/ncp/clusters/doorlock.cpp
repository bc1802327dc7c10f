#include "ncp/clusters/doorlock.h"

namespace mp::ncp {
namespace {

// Bits 0 to 2 and 7 name nothing.
constexpr CapabilityBit kBasicBits[] = {
    {0x08, "DoorState"},
    {0x10, "DoorOpenEvents"},
    {0x20, "DoorClosedEvents"},
    {0x40, "OpenPeriod"},
};

constexpr CapabilityBit kInfoBits[] = {
    {0x0001, "LogRecordsSupported"},
    {0x0002, "TotalUsersSupported"},
    {0x0004, "PINUsersSupported"},
    {0x0008, "RFIDUsersSupported"},
    {0x0010, "WeekDaySchedulesSupported"},
    {0x0020, "YearDaySchedulesSupported"},
    {0x0040, "HolidaySchedulesSupported"},
    {0x0080, "MaxPINCodeLen"},
    {0x0100, "MinPINCodeLen"},
    {0x0200, "MaxRFIDCodeLen"},
    {0x0400, "MinRFIDCodeLen"},
};

constexpr CapabilityBit kSettingsBits[] = {
    {0x0001, "EnableLogging"},
    {0x0002, "Language"},
    {0x0004, "LEDSettings"},
    {0x0008, "AutoRelockTime"},
    {0x0010, "SoundVolume"},
    {0x0020, "OperatingMode"},
    {0x0040, "SupportedOperatingModes"},
    {0x0080, "DefaultConfigurationRegister"},
    {0x0100, "LocalProgramming"},
    {0x0200, "OneTouchLocking"},
    {0x0400, "InsideStatusLED"},
    {0x0800, "PrivacyModeButton"},
};

constexpr CapabilityBit kSecurityBits[] = {
    {0x01, "WrongCodeEntryLimit"},      {0x02, "UserCodeTemporaryDisableTime"}, {0x04, "SendPINOverTheAir"},
    {0x08, "RequirePINforRFOperation"}, {0x10, "ZigBeeSecurityLevel"},
};

constexpr CapabilityBit kAlarmsBits[] = {
    {0x0001, "AlarmMask"},
    {0x0002, "KeypadOperationEventMask"},
    {0x0004, "RFOperationEventMask"},
    {0x0008, "ManualOperationEventMask"},
    {0x0010, "RFIDOperationEventMask"},
    {0x0020, "KeypadProgrammingEventMask"},
    {0x0040, "RFProgrammingEventMask"},
    {0x0080, "RFIDProgrammingEventMask"},
};

constexpr AttrSet kBasic{0x25,
                         0x00,
                         10,
                         16,
                         "Failed to discover door lock basic attributes",
                         "Failed to discover Door Lock basic attribute set",
                         FlagsField::U8,
                         kBasicBits};
constexpr AttrSet kInfo{0x25,
                        0x01,
                        10,
                        18,
                        "Failed to discover door lock info attributes",
                        "Failed to discover Door Lock info attribute set",
                        FlagsField::U16,
                        kInfoBits};
constexpr AttrSet kSettings{0x25,
                            0x02,
                            10,
                            22,
                            "Failed to discover door lock settings attributes",
                            "Failed to discover Door Lock settings attribute set",
                            FlagsField::U16,
                            kSettingsBits};
constexpr AttrSet kSecurity{0x25,
                            0x03,
                            10,
                            7,
                            "Failed to discover door lock security attributes",
                            "Failed to discover Door Lock security attribute set",
                            FlagsField::U8,
                            kSecurityBits};
constexpr AttrSet kAlarms{0x25,
                          0x04,
                          10,
                          19,
                          "Failed to discover door lock alarms attributes",
                          "Failed to discover Door Lock alarms attribute set",
                          FlagsField::U16,
                          kAlarmsBits};

}  // namespace

Err DoorLock::basicAttrsReq(Requester& requester) {
    return requestAttrSet(requester, kBasic, udid, endpoint, &capabilities, basic,
                          [](ByteReader& r, doorLockBasicAttrs& v) {
                              r.skip(1)  // flags
                                  .u8(v.lockState)
                                  .u8(v.lockType)
                                  .boolean(v.actuatorEnabled)
                                  .u8(v.doorState)
                                  .u32(v.doorOpenEvents)
                                  .u32(v.doorClosedEvents)
                                  .u16(v.openPeriod);
                          });
}

Err DoorLock::infoAttrsReq(Requester& requester) {
    return requestAttrSet(requester, kInfo, udid, endpoint, &capabilities, info,
                          [](ByteReader& r, doorLockInfoAttrs& v) {
                              r.skip(2)  // flags
                                  .u16(v.numberOfLogRecordsSupported)
                                  .u16(v.numberOfTotalUsersSupported)
                                  .u16(v.numberOfPinUsersSupported)
                                  .u16(v.numberOfRfidUsersSupported)
                                  .u8(v.numberOfWeekDaySchedulesSupportedPerUSer)
                                  .u8(v.numberOfYearDaySchedulesSupportedPerUSer)
                                  .u8(v.numberOfHolidaySchedulesSupported)
                                  .u8(v.maxPinCodeLength)
                                  .u8(v.minPinCodeLength)
                                  .u8(v.maxRfidCodeLength)
                                  .u8(v.minRfidCodeLength);
                          });
}

Err DoorLock::settingsAttrsReq(Requester& requester) {
    return requestAttrSet(requester, kSettings, udid, endpoint, &capabilities, settings,
                          [](ByteReader& r, doorLockSettingsAttrs& v) {
                              r.skip(2)  // flags
                                  .boolean(v.enableLogging)
                                  .text(v.language, 3)
                                  .u8(v.ledSettings)
                                  .u32(v.autoRelockTime)
                                  .u8(v.soundVolume)
                                  .u8(v.operatingMode)
                                  .u16(v.supportedOperatingModes)
                                  .u16(v.defaultConfigurationRegister)
                                  .boolean(v.enableLocalProgramming)
                                  .boolean(v.enableOneTouchLocking)
                                  .boolean(v.enableInsideStatusLed)
                                  .boolean(v.enablePrivacyModeButton);
                          });
}

Err DoorLock::securityAttrsReq(Requester& requester) {
    return requestAttrSet(requester, kSecurity, udid, endpoint, &capabilities, security,
                          [](ByteReader& r, doorLockSecurityAttrs& v) {
                              r.skip(1)  // flags
                                  .u8(v.wrongCodeEntryLimit)
                                  .u8(v.userCodeTemporaryDisableTime)
                                  .boolean(v.sendPinOverTheAir)
                                  .boolean(v.requirePinForRfOperation)
                                  .u8(v.zigbeeSecurityLevel);
                          });
}

Err DoorLock::alarmsAttrsReq(Requester& requester) {
    return requestAttrSet(requester, kAlarms, udid, endpoint, &capabilities, alarm,
                          [](ByteReader& r, doorLockAlarmsAttrs& v) {
                              r.skip(2)  // flags
                                  .u16(v.alarmMask)
                                  .u16(v.keypadOperationEventMask)
                                  .u16(v.rfOperationEventMask)
                                  .u16(v.manualOperationEventMask)
                                  .u16(v.rfidOperationEventMask)
                                  .u16(v.keypadProgrammingEventMask)
                                  .u16(v.rfProgrammingEventMask)
                                  .u16(v.rfidProgrammingEventMask);
                          });
}

std::optional<DoorLock> newDoorLock(Requester& requester, std::uint16_t udid, std::uint8_t endpoint) {
    DoorLock rec;
    rec.udid = udid;
    rec.endpoint = endpoint;
    if (!setDiscovered(rec.basicAttrsReq(requester), kBasic) || !setDiscovered(rec.infoAttrsReq(requester), kInfo) ||
        !setDiscovered(rec.settingsAttrsReq(requester), kSettings) ||
        !setDiscovered(rec.securityAttrsReq(requester), kSecurity) ||
        !setDiscovered(rec.alarmsAttrsReq(requester), kAlarms))
        return std::nullopt;
    return rec;
}

nlohmann::ordered_json DoorLock::toJson() const {
    const auto& b = basic;
    const auto& i = info;
    const auto& s = settings;
    const auto& c = security;
    const auto& a = alarm;
    return {
        {"udid", udid},
        {"endpoint", endpoint},
        {"capabilities", capabilitiesJson(capabilities)},
        {"basic",
         {{"lockState", b.lockState},
          {"lockType", b.lockType},
          {"actuatorEnabled", b.actuatorEnabled},
          {"doorState", b.doorState},
          {"doorOpenEvents", b.doorOpenEvents},
          {"doorClosedEvents", b.doorClosedEvents},
          {"openPeriod", b.openPeriod}}},
        {"info",
         {{"numberOfLogRecordsSupported", i.numberOfLogRecordsSupported},
          {"numberOfTotalUsersSupported", i.numberOfTotalUsersSupported},
          {"numberOfPinUsersSupported", i.numberOfPinUsersSupported},
          {"numberOfRfidUsersSupported", i.numberOfRfidUsersSupported},
          {"numberOfWeekDaySchedulesSupportedPerUSer", i.numberOfWeekDaySchedulesSupportedPerUSer},
          {"numberOfYearDaySchedulesSupportedPerUSer", i.numberOfYearDaySchedulesSupportedPerUSer},
          {"numberOfHolidaySchedulesSupported", i.numberOfHolidaySchedulesSupported},
          {"maxPinCodeLength", i.maxPinCodeLength},
          {"minPinCodeLength", i.minPinCodeLength},
          {"maxRfidCodeLength", i.maxRfidCodeLength},
          {"minRfidCodeLength", i.minRfidCodeLength}}},
        {"settings",
         {{"enableLogging", s.enableLogging},
          {"language", jsonText(s.language)},
          {"ledSettings", s.ledSettings},
          {"autoRelockTime", s.autoRelockTime},
          {"soundVolume", s.soundVolume},
          {"operatingMode", s.operatingMode},
          {"supportedOperatingModes", s.supportedOperatingModes},
          {"defaultConfigurationRegister", s.defaultConfigurationRegister},
          {"enableLocalProgramming", s.enableLocalProgramming},
          {"enableOneTouchLocking", s.enableOneTouchLocking},
          {"enableInsideStatusLed", s.enableInsideStatusLed},
          {"enablePrivacyModeButton", s.enablePrivacyModeButton}}},
        {"security",
         {{"wrongCodeEntryLimit", c.wrongCodeEntryLimit},
          {"userCodeTemporaryDisableTime", c.userCodeTemporaryDisableTime},
          {"sendPinOverTheAir", c.sendPinOverTheAir},
          {"requirePinForRfOperation", c.requirePinForRfOperation},
          {"zigbeeSecurityLevel", c.zigbeeSecurityLevel}}},
        {"alarm",
         {{"alarmMask", a.alarmMask},
          {"keypadOperationEventMask", a.keypadOperationEventMask},
          {"rfOperationEventMask", a.rfOperationEventMask},
          {"manualOperationEventMask", a.manualOperationEventMask},
          {"rfidOperationEventMask", a.rfidOperationEventMask},
          {"keypadProgrammingEventMask", a.keypadProgrammingEventMask},
          {"rfProgrammingEventMask", a.rfProgrammingEventMask},
          {"rfidProgrammingEventMask", a.rfidProgrammingEventMask}}},
    };
}

}  // namespace mp::ncp
