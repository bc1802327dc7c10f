// The Basic cluster (0x0000): one attribute set, flags kept as a number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ncp/requester.h"

namespace mp::ncp {

struct Basic {
    static constexpr std::uint16_t kClusterId = 0x0000;

    std::uint16_t udid = 0;
    std::uint8_t endpoint = 0;
    std::uint16_t clusterFlags = 0;  // the capability flags, stored as a number
    std::uint8_t zclVersion = 0;
    std::uint8_t applicationVersion = 0;
    std::uint8_t stackVersion = 0;
    std::uint8_t hwVersion = 0;
    std::string manufacturerName;
    std::string modelIdentifier;
    std::string dateCode;
    std::uint8_t powerSource = 0;
    std::string locationDescription;
    std::uint8_t physicalEnvironment = 0;
    bool deviceEnabled = false;
    std::uint8_t alarmMask = 0;
    std::uint8_t disableLocalConfig = 0;
    std::string swBuildID;

    nlohmann::ordered_json toJson() const;
    // The Get... text queries of this record have no caller; toJson serves
    // the tools that show the record.
};

// The record, or no record when the discovery failed (logged here).
std::optional<Basic> newBasic(Requester& requester, std::uint16_t udid, std::uint8_t endpoint);

}  // namespace mp::ncp
