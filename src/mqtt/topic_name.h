// What may be published on or subscribed to, checked before anything is
// sent: a topic name (no wildcards) and a topic filter ("+" alone in its
// level, "#" alone in the last level), each non-empty, at most 65535 bytes,
// well-formed UTF-8 without U+0000.
//
// Pure functions. Threads: none.
#pragma once

#include <string_view>

#include "common/result.h"

namespace mp::mqtt {

// The errors name the fault as the client always has: "Invalid function
// arguments provided." for a bad topic, "Malformed UTF-8" for bad text.
Err checkTopicName(std::string_view topic);
Err checkTopicFilter(std::string_view filter);

}  // namespace mp::mqtt
