// The Door Lock cluster (0x0101): five attribute sets sharing one capability set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "ncp/clusters/attribute_set.h"
#include "ncp/requester.h"

namespace mp::ncp {

struct doorLockBasicAttrs {
    std::uint8_t lockState = 0;
    std::uint8_t lockType = 0;
    bool actuatorEnabled = false;
    std::uint8_t doorState = 0;
    std::uint32_t doorOpenEvents = 0;
    std::uint32_t doorClosedEvents = 0;
    std::uint16_t openPeriod = 0;
};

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

struct doorLockSettingsAttrs {
    bool enableLogging = false;
    std::string language;
    std::uint8_t ledSettings = 0;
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

struct doorLockSecurityAttrs {
    std::uint8_t wrongCodeEntryLimit = 0;
    std::uint8_t userCodeTemporaryDisableTime = 0;
    bool sendPinOverTheAir = false;
    bool requirePinForRfOperation = false;
    std::uint8_t zigbeeSecurityLevel = 0;
};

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

struct DoorLock {
    static constexpr std::uint16_t kClusterId = 0x0101;

    std::uint16_t udid = 0;
    std::uint8_t endpoint = 0;
    Capabilities capabilities;
    doorLockBasicAttrs basic;
    doorLockInfoAttrs info;
    doorLockSettingsAttrs settings;
    doorLockSecurityAttrs security;
    doorLockAlarmsAttrs alarm;

    // The five sets, in the order the constructor runs them.
    Err basicAttrsReq(Requester& requester);
    Err infoAttrsReq(Requester& requester);
    Err settingsAttrsReq(Requester& requester);
    Err securityAttrsReq(Requester& requester);
    Err alarmsAttrsReq(Requester& requester);

    bool HasCapability(std::string_view name) const { return hasCapability(capabilities, name); }
    nlohmann::ordered_json toJson() const;
    // The Get... text queries have no caller; toJson serves the tools.
};

std::optional<DoorLock> newDoorLock(Requester& requester, std::uint16_t udid, std::uint8_t endpoint);

}  // namespace mp::ncp
