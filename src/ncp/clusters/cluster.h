// A cluster record of any supported type. An endpoint's in-cluster table
// holds records of different cluster types side by side; each entry carries
// its type as the alternative of this variant.
#pragma once

#include <cstdint>
#include <string>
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

namespace mp::ncp {

using ClusterRecord = std::variant<Basic, Identify, Group, OnOff, LevelControl, DoorLock, Thermostat, Color, Varizid>;

inline std::uint16_t clusterIdOf(const ClusterRecord& record) {
    return std::visit([](const auto& r) { return r.kClusterId; }, record);
}

inline nlohmann::ordered_json toJson(const ClusterRecord& record) {
    return std::visit([](const auto& r) { return r.toJson(); }, record);
}

// The value of the "cluster" field of "Cluster data": the record's compact JSON.
inline std::string clusterText(const ClusterRecord& record) {
    return toJson(record).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace mp::ncp
