// One NCP frame and its wire codec. Pure computation, no I/O.
//
// Wire form: AA | N | group | code | N data bytes | FCS, where the FCS makes
// all N + 5 bytes add up to 0 modulo 256. 0xAA is not escaped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace mp::ncp {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kSof = 0xAA;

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
    std::uint16_t signature() const { return static_cast<std::uint16_t>(((Group & 0x0F) << 8) | Code); }

    bool operator==(const Frame&) const = default;
};

// Decodes exactly one frame. On a checksum mismatch the decoded frame comes
// back together with the error; on other errors the frame is empty.
Result<Frame> fromBytes(const std::uint8_t* data, std::size_t len);
inline Result<Frame> fromBytes(const Bytes& b) { return fromBytes(b.data(), b.size()); }

// Log forms: {33 0 [] 0}, and 0x0100.
std::string frameText(const Frame& frame);
std::string signatureText(std::uint16_t signature);

}  // namespace mp::ncp
