/*
 * Encodes a CONNECT from ConnectFields and decodes a CONNACK body into its session-present flag
 * and return code. connackText turns that code into text for logs and errors.
 */
#include "mqtt/connect.h"

#include "mqtt/wire.h"

namespace mp::mqtt {

std::string encodeConnect(const ConnectFields& f) {
    // The password goes out only together with a non-empty user name. With an empty user, neither
    // flag bit is set and the password field is ignored.
    const bool credentials = !f.user.empty();
    std::string body;
    putString(body, "MQTT");
    body.push_back(4);  // protocol level: 3.1.1
    std::uint8_t flags = f.cleanSession ? 0x02 : 0x00;
    if (credentials) flags |= 0x80 | 0x40;  // user name and password
    body.push_back(static_cast<char>(flags));
    putU16(body, f.keepAliveSeconds);
    putString(body, f.clientId);
    if (credentials) {
        putString(body, f.user);
        putString(body, f.password);
    }
    std::string out;
    // The body is built first because the fixed header has to carry its length.
    putFixedHeader(out, PacketType::Connect, 0, body.size());
    return out + body;
}

Result<Connack> decodeConnack(std::string_view body) {
    if (body.size() != 2)
        return {{}, error("malformed CONNACK: " + std::to_string(body.size()) + " bytes, expected 2")};
    const auto ack = static_cast<std::uint8_t>(body[0]);
    // Only bit 0 of the acknowledge byte may be set. For example, bytes 0x01 0x05 give
    // sessionPresent true and code 5.
    if (ack & 0xFE) return {{}, error("malformed CONNACK: reserved acknowledge flags set")};
    return {{(ack & 1) != 0, static_cast<std::uint8_t>(body[1])}, {}};
}

std::string connackText(std::uint8_t code) {
    switch (code) {
        case 0:
            return "Connection Accepted.";
        case 1:
            return "Connection Refused: unacceptable protocol version.";
        case 2:
            return "Connection Refused: identifier rejected.";
        case 3:
            return "Connection Refused: broker unavailable.";
        case 4:
            return "Connection Refused: bad user name or password.";
        case 5:
            return "Connection Refused: not authorised.";
        // Any code above 5 gets this generic refusal text.
        default:
            return "Connection Refused: unknown reason.";
    }
}

}  // namespace mp::mqtt
