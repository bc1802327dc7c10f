// The Groups cluster (0x0004): the basic set (name support), then the
// group-membership request (capacity and the groups the endpoint is in).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "ncp/clusters/attribute_set.h"
#include "ncp/link/requester.h"

namespace mp::ncp {

struct Group {
    static constexpr std::uint16_t kClusterId = 0x0004;
    // Group identifiers that fit one request frame (4 + 2 × n data bytes <= 255).
    static constexpr std::size_t kMaxRequestGroups = 125;

    std::uint16_t udid = 0;
    std::uint8_t endpoint = 0;
    Capabilities capabilities;
    std::uint8_t NameSupport = 0;          // the whole flags byte of the basic set
    std::uint8_t capacity = 0;             // as the device reports it
    std::vector<std::uint16_t> groupList;  // in response order, repeats kept

    Err groupBasicAttrReq(Requester& requester);
    // Asks for the membership of the listed groups (the constructor lists none)
    // and appends the answered identifiers to groupList.
    Err getGroupReq(Requester& requester, const std::vector<std::uint16_t>& groups);
    bool HasCapability(std::string_view name) const { return hasCapability(capabilities, name); }
    nlohmann::ordered_json toJson() const;
    // removeAllGroupReq and the Get... text queries have no caller and are
    // not built.
};

std::optional<Group> newGroup(Requester& requester, std::uint16_t udid, std::uint8_t endpoint);

// The record's attribute sets as the chip answers them: a row per attribute
// (name, wire type, data byte, field, flag bit and capability name).
namespace group {

// NameSupport takes the whole flags byte; only its bit 0 names a capability.
inline constexpr Field<Group> kFields[] = {
    attr::u8("NameSupport", 1, &Group::NameSupport, 0, "NameSupport"),
};

// A rejected basic response logs only the constructor's line.
inline constexpr AttributeSet<Group> kBasic{
    .request = {0x2B, 0x00, 10, 2, nullptr, "Failed to discover Group attributes", FlagsField::U8},
    .fields = kFields,
};

// The membership request has a variable part and its own decoder; 3 covers
// the fixed head of its answer.
inline constexpr AttrSetRequest kGetGroup{0x2B, 0x03, 10, 3, "Failed to get group", "Failed get the member groups"};

}  // namespace group

template <>
inline constexpr auto attrSetsOf<Group> = std::tuple{group::kBasic};

}  // namespace mp::ncp
