// The broker's address, read from a URI.
//
// Accepted forms: tcp://host:port and mqtt://host:port (port 1883 when left
// out, an empty path allowed), IPv6 hosts in brackets. Anything else (another
// scheme, an empty host, a port outside 1..65535) does not parse.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mp::mqtt {

struct BrokerAddress {
    std::string host;
    int port = 1883;

    std::string text() const;  // "host:port", for error texts
};

std::optional<BrokerAddress> parseBrokerUri(std::string_view uri);

}  // namespace mp::mqtt
