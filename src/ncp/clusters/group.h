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
#include "ncp/requester.h"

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

}  // namespace mp::ncp
