// The Basic cluster (0x0000): one attribute set, flags kept as a number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ncp/clusters/attribute_set.h"
#include "ncp/link/requester.h"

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

// The record's attribute sets as the chip answers them: a row per attribute
// (name, wire type, data byte, field, flag bit and capability name).
namespace basic {

// Data bytes after byte 123 are ignored.
inline constexpr Field<Basic> kFields[] = {
    attr::u16("clusterFlags", 1, &Basic::clusterFlags),
    attr::u8("zclVersion", 3, &Basic::zclVersion),
    attr::u8("applicationVersion", 4, &Basic::applicationVersion),
    attr::u8("stackVersion", 5, &Basic::stackVersion),
    attr::u8("hwVersion", 6, &Basic::hwVersion),
    attr::text("manufacturerName", 7, 32, &Basic::manufacturerName),
    attr::text("modelIdentifier", 39, 32, &Basic::modelIdentifier),
    attr::text("dateCode", 71, 16, &Basic::dateCode),
    attr::u8("powerSource", 87, &Basic::powerSource),
    attr::text("locationDescription", 88, 16, &Basic::locationDescription),
    attr::u8("physicalEnvironment", 104, &Basic::physicalEnvironment),
    attr::boolean("deviceEnabled", 105, &Basic::deviceEnabled),
    attr::u8("alarmMask", 106, &Basic::alarmMask),
    attr::u8("disableLocalConfig", 107, &Basic::disableLocalConfig),
    attr::text("swBuildID", 108, 16, &Basic::swBuildID),
};

// A transport error and a rejected response log the same one line.
inline constexpr AttributeSet<Basic> kSet{
    .request = {0x23, 0x00, 10, 124, nullptr, "Failed to discover Basic attributes"},
    .fields = kFields,
};

}  // namespace basic

template <>
inline constexpr auto attrSetsOf<Basic> = std::tuple{basic::kSet};

}  // namespace mp::ncp
