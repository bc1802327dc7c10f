#include "mqtt/broker_uri.h"

#include <algorithm>
#include <cctype>

namespace mp::mqtt {

std::string BrokerAddress::text() const { return host + ":" + std::to_string(port); }

std::optional<BrokerAddress> parseBrokerUri(std::string_view uri) {
    std::string_view rest;
    for (std::string_view scheme : {"tcp://", "mqtt://"})
        if (uri.substr(0, scheme.size()) == scheme) rest = uri.substr(scheme.size());
    // Empty when no scheme matched, or when nothing follows the scheme.
    if (rest.empty()) return std::nullopt;
    if (rest.back() == '/') rest.remove_suffix(1);  // an empty path is allowed
    if (rest.empty()) return std::nullopt;

    BrokerAddress out;
    std::string_view portText;
    bool hasPort = false;
    if (rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        out.host = std::string(rest.substr(1, close - 1));
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            portText = after.substr(1);
            hasPort = true;
        }
    } else {
        // Without a colon, the substring up to npos keeps the whole rest as the host, and the
        // default port stays.
        const auto colon = rest.rfind(':');
        out.host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = rest.substr(colon + 1);
            hasPort = true;
        }
        // A second colon or a slash left in the host refuses it: "a:b:1883" leaves the host "a:b",
        // so an IPv6 host needs brackets.
        if (out.host.find_first_of(":/") != std::string::npos) return std::nullopt;
    }
    if (out.host.empty()) return std::nullopt;
    if (hasPort) {
        // At most five digits keep stoi inside int; "70000" passes here, and the range check below
        // refuses it.
        if (portText.empty() || portText.size() > 5 ||
            !std::all_of(portText.begin(), portText.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
            return std::nullopt;
        out.port = std::stoi(std::string(portText));
        if (out.port < 1 || out.port > 65535) return std::nullopt;
    }
    return out;
}

}  // namespace mp::mqtt
