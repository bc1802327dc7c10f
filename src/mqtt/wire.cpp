/*
 * Encodes and decodes the pieces shared by all packets: packet names, the fixed header with its
 * variable-length remaining length, big-endian 16-bit numbers and length-prefixed strings.
 * FieldReader consumes a body front to back and records the first problem, after which each read
 * returns none, so a decoder may chain reads and check problem() once. decodePacketIdOnly and
 * encodePacketIdOnly cover the packets made of an id alone, and validMqttUtf8 checks strings byte
 * by byte.
 */
#include "mqtt/wire.h"

namespace mp::mqtt {

std::string packetName(unsigned type) {
    static const char* const names[] = {nullptr,       "CONNECT",  "CONNACK", "PUBLISH",   "PUBACK",
                                        "PUBREC",      "PUBREL",   "PUBCOMP", "SUBSCRIBE", "SUBACK",
                                        "UNSUBSCRIBE", "UNSUBACK", "PINGREQ", "PINGRESP",  "DISCONNECT"};
    // Index 0 is never reached; 0 and 15 fall through to the reserved text.
    if (type >= 1 && type <= 14) return names[type];
    return "reserved packet type " + std::to_string(type);
}

Result<std::optional<FixedHeader>> readFixedHeader(std::string_view bytes) {
    using R = Result<std::optional<FixedHeader>>;
    // An empty buffer means more bytes are needed, not an error.
    if (bytes.empty()) return R{std::nullopt, {}};
    FixedHeader h;
    h.type = static_cast<std::uint8_t>(bytes[0]) >> 4;
    h.flags = static_cast<std::uint8_t>(bytes[0]) & 0x0F;
    std::size_t multiplier = 1;
    for (std::size_t i = 1;; ++i) {
        if (i > 4)
            return R{std::nullopt, error("malformed " + packetName(h.type) + ": remaining length longer than 4 bytes")};
        // Running out of bytes returns none, so the caller can call again once more data has
        // arrived.
        if (i >= bytes.size()) return R{std::nullopt, {}};
        const auto b = static_cast<std::uint8_t>(bytes[i]);
        // Each byte adds 7 bits, low group first: bytes 0xC1 0x02 give 65 + 2*128 = 321, with a
        // header size of 3.
        h.remaining += (b & 0x7Fu) * multiplier;
        multiplier *= 128;
        if (!(b & 0x80)) {
            h.size = i + 1;
            return R{h, {}};
        }
    }
}

void putFixedHeader(std::string& out, PacketType type, unsigned flags, std::size_t remaining) {
    out.push_back(static_cast<char>((static_cast<unsigned>(type) << 4) | (flags & 0x0F)));
    // The do-while writes at least one byte, so a remaining length of 0 still gives 0x00; 321
    // gives 0xC1 0x02.
    do {
        auto b = static_cast<std::uint8_t>(remaining % 128);
        remaining /= 128;
        if (remaining > 0) b |= 0x80;
        out.push_back(static_cast<char>(b));
    } while (remaining > 0);
}

void putU16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
}

void putString(std::string& out, std::string_view s) {
    // The length is cast to 16 bits, so callers keep s within kMaxStringLength.
    putU16(out, static_cast<std::uint16_t>(s.size()));
    out.append(s);
}

std::optional<std::uint16_t> FieldReader::u16(const char* field) {
    // Once a problem is recorded every later read fails too, keeping the first message.
    if (!problem_.empty()) return std::nullopt;
    if (rest_.size() < 2) {
        problem_ = std::string("malformed ") + packet_ + ": the packet ends inside the " + field;
        return std::nullopt;
    }
    const auto v =
        static_cast<std::uint16_t>((static_cast<std::uint8_t>(rest_[0]) << 8) | static_cast<std::uint8_t>(rest_[1]));
    rest_.remove_prefix(2);
    return v;
}

std::optional<std::string_view> FieldReader::string(const char* field) {
    const auto n = u16(field);
    if (!n) return std::nullopt;
    if (rest_.size() < *n) {
        problem_ = std::string("malformed ") + packet_ + ": the " + field + " of " + std::to_string(*n) +
                   " bytes runs past the end of the packet";
        return std::nullopt;
    }
    const std::string_view s = rest_.substr(0, *n);
    rest_.remove_prefix(*n);
    return s;
}

std::optional<std::uint8_t> FieldReader::byte(const char* field) {
    if (!problem_.empty()) return std::nullopt;
    if (rest_.empty()) {
        problem_ = std::string("malformed ") + packet_ + ": the packet ends before the " + field;
        return std::nullopt;
    }
    const auto b = static_cast<std::uint8_t>(rest_[0]);
    rest_.remove_prefix(1);
    return b;
}

Result<std::uint16_t> decodePacketIdOnly(std::string_view body, const char* packet) {
    if (body.size() != 2)
        return {0,
                error(std::string("malformed ") + packet + ": " + std::to_string(body.size()) + " bytes, expected 2")};
    FieldReader r(body, packet);
    // The dereference cannot fail: the size was checked to be exactly 2.
    const std::uint16_t id = *r.u16("packet id");
    if (id == 0) return {0, error(std::string("malformed ") + packet + ": packet id 0")};
    return {id, {}};
}

std::string encodePacketIdOnly(PacketType type, unsigned flags, std::uint16_t packetId) {
    std::string out;
    putFixedHeader(out, type, flags, 2);
    putU16(out, packetId);
    return out;
}

bool validMqttUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<std::uint8_t>(s[i]);
        // A zero byte is refused because MQTT strings may not hold U+0000; a lead byte such as
        // 0x80 or 0xF8 falls to the final else.
        if (c == 0) return false;
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1Fu;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0Fu;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07u;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<std::uint8_t>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        // Overlong forms, surrogates and code points past U+10FFFF.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

}  // namespace mp::mqtt
