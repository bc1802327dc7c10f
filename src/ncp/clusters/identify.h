// The Identify cluster (0x0003): one attribute set, no capability set.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "ncp/clusters/attribute_set.h"
#include "ncp/link/requester.h"

namespace mp::ncp {

struct Identify {
    static constexpr std::uint16_t kClusterId = 0x0003;

    std::uint16_t udid = 0;
    std::uint8_t endpoint = 0;
    std::uint16_t identifyTime = 0;  // as the device reports it

    nlohmann::ordered_json toJson() const;
};

std::optional<Identify> newIdentify(Requester& requester, std::uint16_t udid, std::uint8_t endpoint);

// The record's attribute sets as the chip answers them: a row per attribute
// (name, wire type, data byte, field, flag bit and capability name).
namespace identify {

inline constexpr Field<Identify> kFields[] = {
    attr::u16("identifyTime", 1, &Identify::identifyTime),
};

inline constexpr AttributeSet<Identify> kSet{
    .request = {0x24, 0x00, 3, 3, nullptr, "Failed to discover Identify attribute"},
    .fields = kFields,
};

}  // namespace identify

template <>
inline constexpr auto attrSetsOf<Identify> = std::tuple{identify::kSet};

}  // namespace mp::ncp
