#include "zavo/topic_filter.h"

#include "zavo/address.h"

namespace mp::zavo {

// Each step drops one level from both lists, so the comparison is written as
// a loop: a received topic may have thousands of levels, and a recursion per
// level would put the delivery thread's stack at the mercy of the sender.
bool match(std::span<const std::string> route, std::span<const std::string> topic) {
    for (;;) {
        if (route.empty()) return topic.empty();
        if (topic.empty()) return route.front() == "#";
        if (route.front() == "#") return true;
        if (route.front() != "+" && route.front() != topic.front()) return false;
        route = route.subspan(1);
        topic = topic.subspan(1);
    }
}

bool RouteIncludesTopic(std::string_view route, std::string_view topic) {
    const auto routeLevels = splitLevels(route);
    const auto topicLevels = splitLevels(topic);
    return match(routeLevels, topicLevels);
}

}  // namespace mp::zavo
