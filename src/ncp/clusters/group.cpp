#include "ncp/clusters/group.h"

#include "common/log.h"

namespace mp::ncp {
namespace {

constexpr CapabilityBit kGroupBits[] = {{0x01, "NameSupport"}};

// A rejected basic response logs only the constructor's line.
constexpr AttrSet kGroupsInfo{0x2B,           0x00,      10, 2, nullptr, "Failed to discover Group attributes",
                              FlagsField::U8, kGroupBits};
// The membership answer has a variable part; 3 covers its fixed head.
constexpr AttrSet kGetGroup{0x2B, 0x03, 10, 3, "Failed to get group", "Failed get the member groups"};

}  // namespace

Err Group::groupBasicAttrReq(Requester& requester) {
    return requestAttrSet(requester, kGroupsInfo, udid, endpoint, &capabilities, NameSupport,
                          [](ByteReader& r, std::uint8_t& v) { r.u8(v); });
}

Err Group::getGroupReq(Requester& requester, const std::vector<std::uint16_t>& groups) {
    // A longer list would not fit the frame's one length byte.
    if (groups.size() > kMaxRequestGroups) return statusError(status::InvalidValue);
    Bytes data = attrSetData(udid, endpoint);
    data.push_back(static_cast<std::uint8_t>(groups.size()));
    for (auto id : groups) {
        data.push_back(static_cast<std::uint8_t>(id & 0xFF));
        data.push_back(static_cast<std::uint8_t>(id >> 8));
    }
    auto response = exchangeAttrSet(requester, kGetGroup, data);
    if (!response.ok()) return response.err;

    const Bytes& body = response.value.Data;
    ByteReader r(body, 1);
    std::uint8_t cap = 0, count = 0;
    r.u8(cap).u8(count);
    if (!r.ok() || r.remaining() != 2u * count) {
        log::ncp().warn("Failed to get group, response length invalid");
        return statusError(status::MalformedCommand);
    }
    std::vector<std::uint16_t> ids(count);
    for (auto& id : ids) r.u16(id);
    if (!r.ok()) return statusError(status::MalformedCommand);
    capacity = cap;
    groupList.insert(groupList.end(), ids.begin(), ids.end());
    return {};
}

std::optional<Group> newGroup(Requester& requester, std::uint16_t udid, std::uint8_t endpoint) {
    Group rec;
    rec.udid = udid;
    rec.endpoint = endpoint;
    if (!setDiscovered(rec.groupBasicAttrReq(requester), kGroupsInfo) ||
        !setDiscovered(rec.getGroupReq(requester, {}), kGetGroup))
        return std::nullopt;
    return rec;
}

nlohmann::ordered_json Group::toJson() const {
    return {{"udid", udid},
            {"endpoint", endpoint},
            {"capabilities", capabilitiesJson(capabilities)},
            {"NameSupport", NameSupport},
            {"capacity", capacity},
            {"groupList", groupList}};
}

}  // namespace mp::ncp
