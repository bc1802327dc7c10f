// The GBL file format of the chip's bootloader, as far as the agent checks an
// image before it asks the chip to take it.
//
// A GBL file is a sequence of tags: an id (u32), a length (u32) and a value
// of that length, all little-endian. The first tag is the header (format
// version and type flags), the last one the end tag, whose value is the
// CRC-32 of every byte of the file from the first up to and including the
// end tag's length field. Other tags (application info, program data,
// signatures, ...) lie between; unknown ones are skipped by their length.
// Some tools leave padding behind the end tag: it is allowed and counted.
//
// The bootloader itself checks the image only once it has received all of
// it, and a chip that refuses an image at the end is left without an
// application. The walk here catches a truncated or corrupted file (a full
// disk during installation, a bad download) before the chip is changed.
//
// Pure functions over bytes; no I/O, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"

namespace mp::ncp {

inline constexpr std::uint32_t kGblHeaderTag = 0x03A617EB;
inline constexpr std::uint32_t kGblAppInfoTag = 0xF40A0AF4;
inline constexpr std::uint32_t kGblProgramTag = 0xFE0101FE;
inline constexpr std::uint32_t kGblEndTag = 0xFC0404FC;

inline constexpr std::uint32_t kGblTypeEncrypted = 1u << 0;  // header type flags
inline constexpr std::uint32_t kGblTypeSigned = 1u << 8;

inline constexpr std::size_t kGblTagHeaderSize = 8;      // id and length
inline constexpr std::size_t kGblHeaderValueSize = 8;    // format version, type
inline constexpr std::size_t kGblAppInfoValueSize = 28;  // type, version, capabilities, 16-byte product id

// CRC-32 as zlib computes it (IEEE 802.3: polynomial 0x04C11DB7, reflected,
// initial value and final XOR 0xFFFFFFFF). `crc` continues an earlier result:
// crc32(b, crc32(a)) == crc32(a followed by b).
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

// A tag id, type or version as the walk's errors and the log show it: 0x%08x.
std::string hex32(std::uint32_t v);

// The CRC-32 of any byte sequence followed by its own CRC-32 (little-endian).
inline constexpr std::uint32_t kCrc32Residue = 0x2144DF1C;

struct GblAppInfo {
    std::uint32_t type = 0;  // bit mask of the application's protocols
    std::uint32_t version = 0;
    std::uint32_t capabilities = 0;
};

// What the walk learnt about a valid image.
struct GblImage {
    std::uint32_t formatVersion = 0;  // 0x03000000 for today's format
    std::uint32_t type = 0;           // kGblTypeEncrypted, kGblTypeSigned
    std::optional<GblAppInfo> app;    // the first application info tag, if any
    std::size_t tags = 0;             // tags walked, header and end tag included
    std::size_t length = 0;           // bytes up to the end of the end tag
    std::size_t trailing = 0;         // bytes after the end tag

    bool encrypted() const { return (type & kGblTypeEncrypted) != 0; }
    bool isSigned() const { return (type & kGblTypeSigned) != 0; }
};

// True when the bytes begin with the header tag's id: the file says it is a
// GBL image and must pass verifyGbl. Anything else is an opaque image.
bool startsAsGbl(std::span<const std::uint8_t> bytes);

// Walks the tags of an image that starts with the header tag: every tag's
// length must fit in the file, the header must hold its format version and
// type, an application info tag its 28 bytes, and an end tag with length 4
// must come whose CRC-32 matches the file's. The error names the failed
// check and where it failed, for instance "end tag at offset 1200: length 8,
// not 4" or "CRC-32 mismatch: the end tag holds 0x1234abcd, the file gives
// 0x89abcdef".
Result<GblImage> verifyGbl(std::span<const std::uint8_t> bytes);

}  // namespace mp::ncp
