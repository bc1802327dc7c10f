/*
 * Turns a packet id and filter/QoS pairs into a whole SUBSCRIBE packet, and a SUBACK body into its
 * packet id and return codes, accepting only codes 0, 1, 2 and 0x80.
 */
#include "mqtt/subscribe.h"

#include "mqtt/wire.h"

namespace mp::mqtt {

std::string encodeSubscribe(std::uint16_t packetId, const std::vector<std::pair<std::string, std::uint8_t>>& filters) {
    std::string body;
    putU16(body, packetId);
    for (const auto& [filter, qos] : filters) {
        putString(body, filter);
        body.push_back(static_cast<char>(qos));
    }
    // The body is built first because the fixed header needs its size as the remaining length.
    std::string out;
    putFixedHeader(out, PacketType::Subscribe, 0x2, body.size());
    return out + body;
}

Result<Suback> decodeSuback(std::string_view body) {
    FieldReader r(body, "SUBACK");
    const auto id = r.u16("packet id");
    if (!id) return {{}, error(r.problem())};
    if (r.rest().empty()) return {{}, error("malformed SUBACK: no return code")};
    Suback s{*id, {}};
    for (char c : r.rest()) {
        const auto code = static_cast<std::uint8_t>(c);
        // A rejected code is printed as two hex digits, so code 3 gives "0x03".
        if (code > 2 && code != 0x80)
            return {{},
                    error("malformed SUBACK: return code 0x" + std::string(1, "0123456789abcdef"[code >> 4]) +
                          std::string(1, "0123456789abcdef"[code & 15]))};
        s.codes.push_back(code);
    }
    return {std::move(s), {}};
}

}  // namespace mp::mqtt
