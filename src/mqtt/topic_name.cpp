/*
 * Checks a topic name or filter: non-empty, at most kMaxStringLength bytes and valid MQTT UTF-8,
 * then no wildcards in a name, or each wildcard alone in its level with "#" only in the last level
 * of a filter.
 */
#include "mqtt/topic_name.h"

#include "mqtt/wire.h"

namespace mp::mqtt {

namespace {

const char* const kInvalidTopicText = "Invalid function arguments provided.";

Err checkTopicText(std::string_view topic) {
    if (topic.empty() || topic.size() > kMaxStringLength) return error(kInvalidTopicText);
    if (!validMqttUtf8(topic)) return error("Malformed UTF-8");
    return {};
}

}  // namespace

Err checkTopicName(std::string_view topic) {
    if (Err err = checkTopicText(topic)) return err;
    if (topic.find_first_of("+#") != std::string_view::npos) return error(kInvalidTopicText);
    return {};
}

Err checkTopicFilter(std::string_view filter) {
    if (Err err = checkTopicText(filter)) return err;
    for (std::size_t i = 0; i < filter.size(); ++i) {
        const char c = filter[i];
        if (c != '+' && c != '#') continue;
        const bool aloneBefore = i == 0 || filter[i - 1] == '/';
        const bool aloneAfter = i + 1 == filter.size() || filter[i + 1] == '/';
        // E.g. "a/+/b" and "a/#" pass, while "a+" and "#/a" fail.
        if (!aloneBefore || !aloneAfter || (c == '#' && i + 1 != filter.size())) return error(kInvalidTopicText);
    }
    return {};
}

}  // namespace mp::mqtt
