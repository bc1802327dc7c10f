/*
 * Keeps the table of supported clusters and finds a row by its identifier. Each row holds an
 * identifier, a debug line and a constructor that wraps its record in a ClusterRecord.
 * discover<New> adapts each cluster's own constructor to the table's single function type. A
 * compile-time check ties the table to the variant, so the build stops if a record type has no
 * row, has two rows, or the table has an extra row.
 */
#include "ncp/clusters/cluster.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <variant>

namespace mp::ncp {
namespace {

template <auto New>
std::optional<ClusterRecord> discover(Requester& requester, std::uint16_t udid, std::uint8_t endpoint) {
    // An empty result passes through as no record.
    auto record = New(requester, udid, endpoint);
    if (!record) return std::nullopt;
    return ClusterRecord(std::move(*record));
}

// Found on an endpoint's in-cluster list, a Varizid cluster is asked for its
// configuration; only the device interview's placeholder is unauthenticated.
std::optional<Varizid> newAuthenticatedVarizid(Requester& requester, std::uint16_t udid, std::uint8_t endpoint) {
    // Adapts newVarizid to the table's three-argument constructor type by fixing its last argument
    // to true.
    return newVarizid(requester, udid, endpoint, true);
}

constexpr SupportedCluster kSupportedClusters[] = {
    {Basic::kClusterId, "Discovering BASIC attributes", discover<newBasic>},
    {Identify::kClusterId, "Discovering IDENTIFY attribute", discover<newIdentify>},
    {Group::kClusterId, "Discovering GROUP attributes", discover<newGroup>},
    {OnOff::kClusterId, "Discovering ON/OFF attributes", discover<newOnOff>},
    {LevelControl::kClusterId, "Discovering LEVEL CONTROL attributes", discover<newLevelControl>},
    {DoorLock::kClusterId, "Discovering DOOR LOCK attributes", discover<newDoorLock>},
    {Thermostat::kClusterId, "Discovering THERMOSTAT attributes", discover<newThermostat>},
    {Color::kClusterId, "Discovering COLOR CONTROL attributes", discover<newColor>},
    {Varizid::kClusterId, "Discovering VARIZID attributes", discover<newAuthenticatedVarizid>},
};

// Every record type of ClusterRecord has exactly one row.
template <std::size_t... I>
constexpr bool oneRowPerRecordType(std::index_sequence<I...>) {
    auto rows = [](std::uint16_t id) {
        return std::count_if(std::begin(kSupportedClusters), std::end(kSupportedClusters),
                             [&](const SupportedCluster& c) { return c.id == id; });
    };
    // Equal sizes, together with exactly one row per alternative's identifier, mean that each row
    // belongs to exactly one record type, so identifiers in the table never repeat.
    return std::size(kSupportedClusters) == sizeof...(I) &&
           ((rows(std::variant_alternative_t<I, ClusterRecord>::kClusterId) == 1) && ...);
}
static_assert(oneRowPerRecordType(std::make_index_sequence<std::variant_size_v<ClusterRecord>>{}));

}  // namespace

const SupportedCluster* findCluster(std::uint16_t id) {
    const auto* end = std::end(kSupportedClusters);
    const auto* row = std::find_if(std::begin(kSupportedClusters), end, [&](const auto& c) { return c.id == id; });
    // Linear search; an identifier with no row gives nullptr.
    return row == end ? nullptr : row;
}

}  // namespace mp::ncp
