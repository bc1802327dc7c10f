// The protocol's vocabulary: frame-type names by signature and status names
// by code. Both tables are built once and only read afterwards.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"

namespace mp::ncp {

// Signatures of the frames this system sends, reads or answers as the
// emulated chip: (functional group << 8) | code. Their names are in the
// frame-type table (the Varizid configuration request has none).
namespace sig {
inline constexpr std::uint16_t SocPing = 0x0000;
inline constexpr std::uint16_t SocReset = 0x0001;
inline constexpr std::uint16_t SocVersion = 0x0002;
inline constexpr std::uint16_t SocBootloaderStart = 0x0006;
inline constexpr std::uint16_t SocDfuStart = 0x0007;
inline constexpr std::uint16_t SocDfuResult = 0x0008;
inline constexpr std::uint16_t NetworkInfo = 0x0100;
inline constexpr std::uint16_t DeviceInfo = 0x0200;
inline constexpr std::uint16_t EndpointInfo = 0x0201;
inline constexpr std::uint16_t IdentifyInfo = 0x0400;
inline constexpr std::uint16_t OnOffInfo = 0x0600;
inline constexpr std::uint16_t VarizidConfig = 0x0900;
inline constexpr std::uint16_t GetGroup = 0x0b03;
}  // namespace sig

// Status codes the host raises itself, or the emulated chip answers.
namespace status {
inline constexpr std::uint8_t Success = 0x00;
inline constexpr std::uint8_t Failure = 0x01;
inline constexpr std::uint8_t EndpointNotFound = 0x7D;
inline constexpr std::uint8_t NotAuthorized = 0x7E;
inline constexpr std::uint8_t MalformedCommand = 0x80;
inline constexpr std::uint8_t InvalidValue = 0x87;
inline constexpr std::uint8_t InconsistentStartupState = 0x90;
inline constexpr std::uint8_t Inconsistent = 0x92;
inline constexpr std::uint8_t Timeout = 0x94;
inline constexpr std::uint8_t InvalidImage = 0x96;
inline constexpr std::uint8_t NoImageAvailable = 0x98;
inline constexpr std::uint8_t NotFound = 0x8B;
inline constexpr std::uint8_t UnsupportedCluster = 0xC3;
inline constexpr std::uint8_t FileChecksumError = 0x43;
}  // namespace status

// The empty text for an unknown code or signature.
const std::string& statusName(std::uint8_t code);
const std::string& frameTypeName(std::uint16_t signature);

// An error that carries the code, and whose text is the status name of the
// code (empty for unknown codes).
Err statusError(std::uint8_t code);

// The two tables, entry by entry (each key once).
struct FrameType {
    std::uint16_t signature;
    const char* name;
};
struct StatusName {
    std::uint8_t code;
    const char* name;
};
std::span<const FrameType> frameTypes();
std::span<const StatusName> statuses();

}  // namespace mp::ncp
