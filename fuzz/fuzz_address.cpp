// Topics: reading an address, splitting off the prefix, filter matching,
// and writing a decoded address back.
//
// Input: "route\ntopic" (without a newline the text is both route and topic).
#include <string>

#include "zavo/address.h"
#include "zavo/topic_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto nl = text.find('\n');
    std::string_view route = text.substr(0, nl);
    std::string_view topic = nl == std::string_view::npos ? text : text.substr(nl + 1);

    const bool matched = mp::zavo::RouteIncludesTopic(route, topic);
    // A filter without wildcards matches exactly the same text.
    if (route.find_first_of("+#") == std::string_view::npos && matched != (route == topic)) __builtin_trap();
    if (!mp::zavo::RouteIncludesTopic(topic.find_first_of("+#") == std::string_view::npos ? topic : "#", topic))
        __builtin_trap();

    auto [prefix, rest] = mp::zavo::DetachGlobalPrefixFromTopic(topic);
    (void)prefix;
    (void)rest;
    auto addr = mp::zavo::NewAddressFromString(topic);
    if (!addr.ok()) {
        if (!(addr.value == mp::zavo::Address{})) __builtin_trap();  // never a half-read address
        return 0;
    }
    auto written = addr.value.Serialize();
    (void)mp::zavo::NewAddressFromString(written);
    return 0;
}
