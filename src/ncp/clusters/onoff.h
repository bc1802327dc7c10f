// The On/Off cluster (0x0006): one attribute set with 8-bit capability flags.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "ncp/clusters/attribute_set.h"
#include "ncp/link/requester.h"

namespace mp::ncp {

struct OnOffAttrs {
    bool OnOffState = false;
    bool GlobalSceneCtrl = false;
    std::uint16_t OnTime = 0;
    std::uint16_t OffWaitTime = 0;
    std::uint8_t StartUpOnOff = 0;
};

struct OnOff {
    static constexpr std::uint16_t kClusterId = 0x0006;

    std::uint16_t udid = 0;
    std::uint8_t endpoint = 0;
    Capabilities capabilities;
    OnOffAttrs onOff;

    // The on/off set: fills onOff and the capability set.
    Err onOffAttrReq(Requester& requester);
    bool HasCapability(std::string_view name) const { return hasCapability(capabilities, name); }
    nlohmann::ordered_json toJson() const;
};

std::optional<OnOff> newOnOff(Requester& requester, std::uint16_t udid, std::uint8_t endpoint);

// The record's attribute sets as the chip answers them: a row per attribute
// (name, wire type, data byte, field, flag bit and capability name).
namespace onoff {

inline constexpr Field<OnOffAttrs> kFields[] = {
    attr::boolean("OnOffState", 2, &OnOffAttrs::OnOffState, 0, "OnOffState"),
    attr::boolean("GlobalSceneCtrl", 3, &OnOffAttrs::GlobalSceneCtrl, 1, "GlobalSceneCtrl"),
    attr::u16("OnTime", 4, &OnOffAttrs::OnTime, 2, "OnTime"),
    attr::u16("OffWaitTime", 6, &OnOffAttrs::OffWaitTime, 3, "OffWaitTime"),
    attr::u8("StartUpOnOff", 8, &OnOffAttrs::StartUpOnOff),
};

inline constexpr AttributeSet<OnOff, OnOffAttrs> kSet{
    .request = {0x26, 0x00, 10, 9, "Failed to discover device onOff attributes",
                "Failed to discover light onoff attribute set", FlagsField::U8},
    .fields = kFields,
    .key = "onOff",
    .values = &OnOff::onOff,
};

}  // namespace onoff

template <>
inline constexpr auto attrSetsOf<OnOff> = std::tuple{onoff::kSet};

}  // namespace mp::ncp
