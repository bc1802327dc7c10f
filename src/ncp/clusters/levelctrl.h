// The Level Control cluster (0x0008): one attribute set with 16-bit flags.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "ncp/clusters/attribute_set.h"
#include "ncp/requester.h"

namespace mp::ncp {

struct LevelControlAttrs {
    std::uint8_t CurrentLevel = 0;
    std::uint16_t RemainingTime = 0;
    std::uint8_t MinLevel = 0;
    std::uint8_t MaxLevel = 0;
    std::uint16_t CurrentFrequency = 0;
    std::uint16_t MinFrequency = 0;
    std::uint16_t MaxFrequency = 0;
    std::uint16_t OnOffTransitionTime = 0;
    std::uint8_t OnLevel = 0;
    std::uint16_t OnTransitionTime = 0;
    std::uint16_t OffTransitionTime = 0;
    std::uint8_t DefaultMoveRate = 0;
    std::uint8_t Options = 0;
    std::uint8_t StartUpCurrentLevel = 0;
};

struct LevelControl {
    static constexpr std::uint16_t kClusterId = 0x0008;

    std::uint16_t udid = 0;
    std::uint8_t endpoint = 0;
    Capabilities capabilities;
    LevelControlAttrs levelControl;

    Err lvlCtrlAttrsReq(Requester& requester);
    bool HasCapability(std::string_view name) const { return hasCapability(capabilities, name); }
    nlohmann::ordered_json toJson() const;
};

std::optional<LevelControl> newLevelControl(Requester& requester, std::uint16_t udid, std::uint8_t endpoint);

}  // namespace mp::ncp
