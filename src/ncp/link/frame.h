// One NCP frame and its wire codec. Pure computation, no I/O.
//
// Wire form: AA | N | group | code | N data bytes | FCS, where the FCS makes
// all N + 5 bytes add up to 0 modulo 256. 0xAA is not escaped.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace mp::ncp {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kSof = 0xAA;

// The kind of frame, the high four bits of the group byte. The kind plays no
// part in signatures: responses are matched by signature only.
namespace kind {
inline constexpr std::uint8_t Request = 0x20;  // every request the host sends
inline constexpr std::uint8_t Answer = 0x40;   // the host's answer to the chip's DFU result event
inline constexpr std::uint8_t Event = 0x80;    // the DFU result event as the chip sends it
}  // namespace kind

// The signature that names a frame type: the functional group (the group
// byte's low four bits) in the high byte, the code in the low byte.
constexpr std::uint16_t signatureOf(std::uint8_t group, std::uint8_t code) {
    return static_cast<std::uint16_t>(((group & 0x0F) << 8) | code);
}

struct Frame {
    std::uint8_t Group = 0;
    std::uint8_t Code = 0;
    Bytes Data;
    std::uint8_t Fcs = 0;  // as received; not used when sending

    std::uint8_t checksum() const;
    Bytes toBytes() const;  // computes the FCS afresh, leaves Fcs alone
    // A status error when the status byte is not 0, "MALFORMED_COMMAND" when
    // fewer than minLen data bytes came.
    Err validateResponse(std::uint8_t minLen) const;
    std::uint16_t signature() const { return signatureOf(Group, Code); }

    bool operator==(const Frame&) const = default;

    // A frame of a kind and signature: the group byte is the kind plus the
    // signature's functional group, the code its low byte.
    static Frame of(std::uint8_t kind, std::uint16_t signature, Bytes data = {}) {
        return Frame{static_cast<std::uint8_t>(kind | ((signature >> 8) & 0x0F)),
                     static_cast<std::uint8_t>(signature & 0xFF), std::move(data), 0};
    }
    static Frame request(std::uint16_t signature, Bytes data = {}) {
        return of(kind::Request, signature, std::move(data));
    }
};

// Decodes exactly one frame. On a checksum mismatch the decoded frame comes
// back together with the error; on other errors the frame is empty.
Result<Frame> fromBytes(const std::uint8_t* data, std::size_t len);
inline Result<Frame> fromBytes(const Bytes& b) { return fromBytes(b.data(), b.size()); }

// Log forms: {33 0 [] 0}, and 0x0100.
std::string frameText(const Frame& frame);
std::string signatureText(std::uint16_t signature);

}  // namespace mp::ncp
