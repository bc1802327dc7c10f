// MQTT 3.1.1 on the wire: the packet kinds, the fixed header with its
// remaining-length varint, and the two field shapes every packet is built
// from (a big-endian 16-bit number, a string with a 16-bit length). Pure
// functions over bytes, no input or output; the packet units (connect,
// subscribe, publish, qos2, ping, disconnect) and the decoder build on them.
//
// Threads: none of its own; everything here is a value or a pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace mp::mqtt {

enum class PacketType : std::uint8_t {
    Connect = 1,
    Connack = 2,
    Publish = 3,
    Puback = 4,
    Pubrec = 5,
    Pubrel = 6,
    Pubcomp = 7,
    Subscribe = 8,
    Suback = 9,
    Unsubscribe = 10,
    Unsuback = 11,
    Pingreq = 12,
    Pingresp = 13,
    Disconnect = 14,
};

// "CONNACK", "PUBLISH", ...; "reserved packet type N" for 0 and 15.
std::string packetName(unsigned type);

// The largest remaining length the 4-byte varint can carry.
inline constexpr std::size_t kMaxRemainingLength = 268435455;
// The longest string field (a topic): its length is a 16-bit number.
inline constexpr std::size_t kMaxStringLength = 65535;

struct FixedHeader {
    unsigned type = 0;   // the high nibble of the first byte
    unsigned flags = 0;  // the low nibble
    std::size_t remaining = 0;
    std::size_t size = 0;  // bytes of the fixed header itself: 2 to 5
};

// Reads a fixed header from the start of `bytes`: none while more bytes are
// needed; an error when the remaining length runs past 4 bytes.
Result<std::optional<FixedHeader>> readFixedHeader(std::string_view bytes);

// Appends a fixed header: the first byte and the remaining length
// (at most kMaxRemainingLength).
void putFixedHeader(std::string& out, PacketType type, unsigned flags, std::size_t remaining);
void putU16(std::string& out, std::uint16_t v);
void putString(std::string& out, std::string_view s);  // at most kMaxStringLength bytes

// Reads fields front to back from a packet's body; each read fails (and
// leaves the reader failed) when the body ends too early.
class FieldReader {
public:
    FieldReader(std::string_view body, const char* packet) : rest_(body), packet_(packet) {}

    std::optional<std::uint16_t> u16(const char* field);
    std::optional<std::string_view> string(const char* field);
    std::optional<std::uint8_t> byte(const char* field);
    std::string_view rest() const { return rest_; }
    std::size_t consumed(std::string_view body) const { return body.size() - rest_.size(); }
    // What went wrong, naming the packet and the field; empty while nothing did.
    const std::string& problem() const { return problem_; }

private:
    std::string_view rest_;
    const char* packet_;
    std::string problem_;
};

// The body of the packets that carry only a packet id (PUBACK, PUBREC,
// PUBREL, PUBCOMP): exactly 2 bytes, the id not 0.
Result<std::uint16_t> decodePacketIdOnly(std::string_view body, const char* packet);
// Such a packet, whole.
std::string encodePacketIdOnly(PacketType type, unsigned flags, std::uint16_t packetId);

// True when `s` is well-formed UTF-8 without U+0000, as MQTT wants every
// string to be.
bool validMqttUtf8(std::string_view s);

}  // namespace mp::mqtt
