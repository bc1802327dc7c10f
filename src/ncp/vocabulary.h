// The protocol's vocabulary: frame-type names by signature and status names
// by code. Both tables are built once and only read afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"

namespace mp::ncp {

// Status codes the host raises itself.
namespace status {
inline constexpr std::uint8_t Success = 0x00;
inline constexpr std::uint8_t Failure = 0x01;
inline constexpr std::uint8_t NotAuthorized = 0x7E;
inline constexpr std::uint8_t MalformedCommand = 0x80;
inline constexpr std::uint8_t InvalidValue = 0x87;
inline constexpr std::uint8_t InconsistentStartupState = 0x90;
inline constexpr std::uint8_t Inconsistent = 0x92;
inline constexpr std::uint8_t Timeout = 0x94;
inline constexpr std::uint8_t InvalidImage = 0x96;
inline constexpr std::uint8_t NoImageAvailable = 0x98;
}  // namespace status

// The empty text for an unknown code or signature.
const std::string& statusName(std::uint8_t code);
const std::string& frameTypeName(std::uint16_t signature);

// An error that carries the code, and whose text is the status name of the
// code (empty for unknown codes).
Err statusError(std::uint8_t code);

std::size_t statusTableSize();
std::size_t frameTypeTableSize();

}  // namespace mp::ncp
