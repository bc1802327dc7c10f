// A cluster record of any supported type. An endpoint's in-cluster table
// holds records of different cluster types side by side; each entry carries
// its type as the alternative of this variant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "ncp/clusters/basic.h"
#include "ncp/clusters/color.h"
#include "ncp/clusters/doorlock.h"
#include "ncp/clusters/group.h"
#include "ncp/clusters/identify.h"
#include "ncp/clusters/levelctrl.h"
#include "ncp/clusters/onoff.h"
#include "ncp/clusters/thermostat.h"
#include "ncp/clusters/varizid.h"
#include "ncp/link/requester.h"

namespace mp::ncp {

using ClusterRecord = std::variant<Basic, Identify, Group, OnOff, LevelControl, DoorLock, Thermostat, Color, Varizid>;

// A device record is copied whole when a re-interview replaces it: every
// cluster record is a plain value (its attribute tables are static, not in
// the record).
static_assert(std::is_copy_constructible_v<ClusterRecord> && std::is_copy_assignable_v<ClusterRecord>);

inline std::uint16_t clusterIdOf(const ClusterRecord& record) {
    return std::visit([](const auto& r) { return r.kClusterId; }, record);
}

inline nlohmann::ordered_json toJson(const ClusterRecord& record) {
    return std::visit([](const auto& r) { return r.toJson(); }, record);
}

// A supported cluster: its identifier, the debug line logged before its
// discovery, and its constructor, called with the device's udid and the
// endpoint (Varizid authenticated). No record when the discovery failed.
struct SupportedCluster {
    std::uint16_t id;
    const char* discovering;
    std::optional<ClusterRecord> (*discover)(Requester& requester, std::uint16_t udid, std::uint8_t endpoint);
};

// The row of a supported cluster identifier; nullptr for any other.
const SupportedCluster* findCluster(std::uint16_t id);

// The value of the "cluster" field of "Cluster data": the record's compact JSON.
inline std::string clusterText(const ClusterRecord& record) {
    return toJson(record).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace mp::ncp
