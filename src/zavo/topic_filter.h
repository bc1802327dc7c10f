// MQTT topic-filter matching for subscription routes.
//
// "#" matches the remaining levels, none included (a/# matches a); "+"
// matches exactly one level, an empty one included. Levels beginning with "$"
// get no special treatment.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace mp::zavo {

// Whether the filter `route` matches the concrete `topic`; both are split at
// every "/" and compared by match().
bool RouteIncludesTopic(std::string_view route, std::string_view topic);

// Level-by-level comparison of a route's levels with a topic's levels.
bool match(std::span<const std::string> route, std::span<const std::string> topic);

}  // namespace mp::zavo
