/*
 * Fills a Group record: the shared helpers read the basic set, then getGroupReq sends group
 * identifiers and decodes the capacity plus the identifiers returned. newGroup runs both with an
 * empty list and gives no record if setDiscovered rejects the second step.
 */
#include "ncp/clusters/group.h"

#include "common/log.h"

namespace mp::ncp {

Err Group::groupBasicAttrReq(Requester& requester) { return requestAttrSet(requester, group::kBasic, *this); }

Err Group::getGroupReq(Requester& requester, const std::vector<std::uint16_t>& groups) {
    // A longer list would not fit the frame's one length byte.
    if (groups.size() > kMaxRequestGroups) return statusError(status::InvalidValue);
    Bytes data = attrSetData(udid, endpoint);
    // Count byte, then identifiers low byte first: 0x1234 is sent as 0x34, 0x12.
    data.push_back(static_cast<std::uint8_t>(groups.size()));
    for (auto id : groups) {
        data.push_back(static_cast<std::uint8_t>(id & 0xFF));
        data.push_back(static_cast<std::uint8_t>(id >> 8));
    }
    auto response = exchangeAttrSet(requester, group::kGetGroup, data);
    if (!response.ok()) return response.err;

    const Bytes& body = response.value.Data;
    // Decoding skips byte 0.
    ByteReader r(body, 1);
    std::uint8_t cap = 0, count = 0;
    r.u8(cap).u8(count);
    // Exactly two bytes per group must follow: a count of 3 needs 6.
    if (!r.ok() || r.remaining() != 2u * count) {
        log::ncp().warn("Failed to get group, response length invalid");
        return statusError(status::MalformedCommand);
    }
    std::vector<std::uint16_t> ids(count);
    for (auto& id : ids) r.u16(id);
    if (!r.ok()) return statusError(status::MalformedCommand);
    // Nothing changes until the whole answer decodes; identifiers are appended, not replaced.
    capacity = cap;
    groupList.insert(groupList.end(), ids.begin(), ids.end());
    return {};
}

std::optional<Group> newGroup(Requester& requester, std::uint16_t udid, std::uint8_t endpoint) {
    auto rec = discoverRecord<Group>(requester, udid, endpoint);
    if (rec && !setDiscovered(rec->getGroupReq(requester, {}), group::kGetGroup)) return std::nullopt;
    return rec;
}

nlohmann::ordered_json Group::toJson() const {
    auto out = recordJson(*this);
    out["capacity"] = capacity;
    out["groupList"] = groupList;
    return out;
}

}  // namespace mp::ncp
