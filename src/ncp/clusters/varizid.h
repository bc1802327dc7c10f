// The Varizid cluster (0xEACC), manufacturer-specific: one configuration set,
// requested only for an authenticated record.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "ncp/clusters/attribute_set.h"
#include "ncp/link/requester.h"

namespace mp::ncp {

struct varizidConfigAttrs {
    std::uint8_t silentMode = 0;  // no exchange fills it: stays 0
    std::uint8_t autoRelock = 0;
    std::uint8_t language = 0;
    std::uint8_t systemArmHoldTime = 0;
    std::uint8_t homeAwayAlarmMode = 0;
    std::uint8_t partAlarmSystem = 0;
    std::uint8_t userCodeBlockingEnable = 0;
};

// No exchange fills the product data: it stays zero.
struct varizidProductData {
    std::uint8_t fwVersion = 0;
    std::uint8_t modelType = 0;
    std::uint8_t hwVersion = 0;
    std::uint8_t apiVersion = 0;
};

struct Varizid {
    static constexpr std::uint16_t kClusterId = 0xEACC;

    std::uint16_t udid = 0;
    std::uint8_t endpoint = 0;
    bool Authed = false;                       // created as authenticated
    std::optional<Capabilities> capabilities;  // absent unless Authed; never gets a name
    varizidConfigAttrs config;
    varizidProductData productData;

    Err configAttrsReq(Requester& requester);
    bool HasCapability(std::string_view name) const { return capabilities && hasCapability(*capabilities, name); }
    nlohmann::ordered_json toJson() const;
};

// Unauthenticated: the record at once, nothing sent. Authenticated: the
// configuration set is discovered first; no record when it fails.
std::optional<Varizid> newVarizid(Requester& requester, std::uint16_t udid, std::uint8_t endpoint, bool authenticated);

// The record's attribute sets as the chip answers them: a row per attribute
// (name, wire type, data byte, field, flag bit and capability name).
namespace varizid {

// Data byte 1 is not read.
inline constexpr Field<varizidConfigAttrs> kConfigFields[] = {
    attr::unfilled("silentMode", &varizidConfigAttrs::silentMode),
    attr::u8("autoRelock", 2, &varizidConfigAttrs::autoRelock),
    attr::u8("language", 3, &varizidConfigAttrs::language),
    attr::u8("systemArmHoldTime", 4, &varizidConfigAttrs::systemArmHoldTime),
    attr::u8("homeAwayAlarmMode", 5, &varizidConfigAttrs::homeAwayAlarmMode),
    attr::u8("partAlarmSystem", 6, &varizidConfigAttrs::partAlarmSystem),
    attr::u8("userCodeBlockingEnable", 7, &varizidConfigAttrs::userCodeBlockingEnable),
};

// Signature 0x0900 has no frame-type name.
inline constexpr AttributeSet<Varizid, varizidConfigAttrs> kConfig{
    .request = {0x29, 0x00, 10, 8, "Failed to discover doorman configuration attributes",
                "Failed to discover Varizid configuration attribute set"},
    .fields = kConfigFields,
    .key = "config",
    .values = &Varizid::config,
};

inline constexpr Field<varizidProductData> kProductDataFields[] = {
    attr::unfilled("fwVersion", &varizidProductData::fwVersion),
    attr::unfilled("modelType", &varizidProductData::modelType),
    attr::unfilled("hwVersion", &varizidProductData::hwVersion),
    attr::unfilled("apiVersion", &varizidProductData::apiVersion),
};

}  // namespace varizid

template <>
inline constexpr auto attrSetsOf<Varizid> = std::tuple{varizid::kConfig};

}  // namespace mp::ncp
