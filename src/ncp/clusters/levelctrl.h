// The Level Control cluster (0x0008): one attribute set with 16-bit flags.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "ncp/clusters/attribute_set.h"
#include "ncp/link/requester.h"

namespace mp::ncp {

// Values of the Level Control set; each member is written by the kFields row of the same name.
struct LevelControlAttrs {
    std::uint8_t CurrentLevel = 0;
    // Two bytes at 4 and 5, so MinLevel follows at 6.
    std::uint16_t RemainingTime = 0;
    std::uint8_t MinLevel = 0;
    std::uint8_t MaxLevel = 0;
    // The three frequencies take two bytes each, bytes 8 to 13.
    std::uint16_t CurrentFrequency = 0;
    std::uint16_t MinFrequency = 0;
    std::uint16_t MaxFrequency = 0;
    std::uint16_t OnOffTransitionTime = 0;
    std::uint8_t OnLevel = 0;
    std::uint16_t OnTransitionTime = 0;
    std::uint16_t OffTransitionTime = 0;
    // DefaultMoveRate, Options and StartUpCurrentLevel are single bytes at 21, 22 and 23.
    std::uint8_t DefaultMoveRate = 0;
    std::uint8_t Options = 0;
    std::uint8_t StartUpCurrentLevel = 0;
};

// A Level Control record for one device (udid) and endpoint; kSet points its .values at
// levelControl and lists it under the same key.
struct LevelControl {
    static constexpr std::uint16_t kClusterId = 0x0008;

    std::uint16_t udid = 0;
    std::uint8_t endpoint = 0;
    Capabilities capabilities;
    LevelControlAttrs levelControl;

    Err lvlCtrlAttrsReq(Requester& requester);
    // Takes capability names from kFields such as "MinLevel"; CurrentLevel's row has none, so it
    // is not among the names to ask for.
    bool HasCapability(std::string_view name) const { return hasCapability(capabilities, name); }
    nlohmann::ordered_json toJson() const;
};

std::optional<LevelControl> newLevelControl(Requester& requester, std::uint16_t udid, std::uint8_t endpoint);

// The record's attribute sets as the chip answers them: a row per attribute
// (name, wire type, data byte, field, flag bit and capability name).
namespace levelctrl {

// Flag bit 0 names nothing: CurrentLevel is always present.
inline constexpr Field<LevelControlAttrs> kFields[] = {
    attr::u8("CurrentLevel", 3, &LevelControlAttrs::CurrentLevel),
    attr::u16("RemainingTime", 4, &LevelControlAttrs::RemainingTime, 1, "RemainingTime"),
    attr::u8("MinLevel", 6, &LevelControlAttrs::MinLevel, 2, "MinLevel"),
    attr::u8("MaxLevel", 7, &LevelControlAttrs::MaxLevel, 3, "MaxLevel"),
    attr::u16("CurrentFrequency", 8, &LevelControlAttrs::CurrentFrequency, 4, "CurrentFrequency"),
    attr::u16("MinFrequency", 10, &LevelControlAttrs::MinFrequency, 5, "MinFrequency"),
    attr::u16("MaxFrequency", 12, &LevelControlAttrs::MaxFrequency, 6, "MaxFrequency"),
    attr::u16("OnOffTransitionTime", 14, &LevelControlAttrs::OnOffTransitionTime, 7, "OnOffTransitionTime"),
    attr::u8("OnLevel", 16, &LevelControlAttrs::OnLevel, 8, "OnLevel"),
    attr::u16("OnTransitionTime", 17, &LevelControlAttrs::OnTransitionTime, 9, "OnTransitionTime"),
    attr::u16("OffTransitionTime", 19, &LevelControlAttrs::OffTransitionTime, 10, "OffTransitionTime"),
    attr::u8("DefaultMoveRate", 21, &LevelControlAttrs::DefaultMoveRate, 11, "DefaultMoveRate"),
    attr::u8("Options", 22, &LevelControlAttrs::Options, 12, "Options"),
    attr::u8("StartUpCurrentLevel", 23, &LevelControlAttrs::StartUpCurrentLevel, 13, "StartUpCurrentLevel"),
};

// Flag bits reach 13, beyond one byte, so the flags field is U16 and data starts at 3;
// StartUpCurrentLevel at 23 is the last row, so 24 is the length given.
inline constexpr AttributeSet<LevelControl, LevelControlAttrs> kSet{
    .request = {0x27, 0x00, 10, 24, "Failed to discover level control attributes",
                "Failed to discover Level Control attribute set", FlagsField::U16},
    .fields = kFields,
    .key = "levelControl",
    .values = &LevelControl::levelControl,
};

}  // namespace levelctrl

// Pairs LevelControl with its one set, as each cluster header here pairs a record with its sets.
template <>
inline constexpr auto attrSetsOf<LevelControl> = std::tuple{levelctrl::kSet};

}  // namespace mp::ncp
