/*
 * Encodes a PINGREQ with no body and checks that a PINGRESP body is empty; any byte at all is an
 * error.
 */
#include "mqtt/ping.h"

#include "mqtt/wire.h"

namespace mp::mqtt {

std::string encodePingreq() {
    std::string out;
    putFixedHeader(out, PacketType::Pingreq, 0, 0);
    return out;
}

Err decodePingresp(std::string_view body) {
    if (!body.empty()) return error("malformed PINGRESP: " + std::to_string(body.size()) + " bytes, expected none");
    return {};
}

}  // namespace mp::mqtt
