// The GBL file format of the chip's bootloader, as far as the agent checks an
// image before it asks the chip to take it.
//
// A GBL file is a sequence of tags: an id (u32), a length (u32) and a value
// of that length, all little-endian. The first tag is the header (format
// version and type flags), the last one the end tag, whose value is the
// CRC-32 of every byte of the file from the first up to and including the
// end tag's length field. Other tags (application info, program data,
// signatures, ...) lie between; unknown ones are skipped by their length.
//
// The agent ships nothing but a GBL image of format version 3 to the chip:
// the check is strict, and a file that fails it never reaches the
// bootloader, whatever its first bytes are. It takes:
// - the header tag first, its format version's major number 3;
// - at least one tag that carries something to program (kGblPayloadTags);
// - exactly one header tag and one end tag, the end tag's CRC-32 matching;
// - after the end tag only padding, as flash tools and XMODEM leave it:
//   bytes 0xFF, 0x00 or 0x1A. Anything else there (a second image after
//   the first) is refused, since it is never what was meant.
//
// The bootloader itself checks the image only once it has received all of
// it, and a chip that refuses an image at the end is left without an
// application. The walk here catches a truncated or corrupted file (a full
// disk during installation, a bad download, a file of zeros after a power
// cut) before the chip is changed.
//
// Pure functions over bytes; no I/O, no state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace mp::ncp {

inline constexpr std::uint32_t kGblHeaderTag = 0x03A617EB;
inline constexpr std::uint32_t kGblAppInfoTag = 0xF40A0AF4;
inline constexpr std::uint32_t kGblProgramTag = 0xFE0101FE;
inline constexpr std::uint32_t kGblEndTag = 0xFC0404FC;

// The tags that carry something for the bootloader to write: program data
// (plain, erase-then-program, LZ4 or LZMA compressed), delta program data
// (plain, LZ4, LZMA), a bootloader upgrade, a Secure Element upgrade, and
// the encrypted GBL data of an encrypted image, which holds the program
// tags themselves. An image without one of them has nothing to program.
inline constexpr std::uint32_t kGblPayloadTags[] = {
    kGblProgramTag,  // program data
    0xFD0303FD,      // erase, then program data
    0xFD0505FD,      // LZ4 program data
    0xFD0707FD,      // LZMA program data
    0xF80A0AF8,      // delta program data
    0xF80B0BF8,      // LZ4 delta program data
    0xF80C0CF8,      // LZMA delta program data
    0xF50909F5,      // bootloader upgrade
    0x5EA617EB,      // SE upgrade
    0xF90707F9,      // encrypted GBL data
};

// The format version's major number (its top byte) that the chip's
// bootloader takes: 0x03000000 is version 3.0.
inline constexpr std::uint32_t kGblFormatMajor = 3;

// Bytes allowed after the end tag: padding of flash tools (0xFF, erased
// flash; 0x00) and of XMODEM (0x1A, SUB).
inline constexpr bool isGblPadding(std::uint8_t b) { return b == 0xFF || b == 0x00 || b == 0x1A; }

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
    std::array<std::uint8_t, 16> productId{};
};

// One tag as the walk met it: where it starts (its id) and the length of
// its value.
struct GblTag {
    std::uint32_t id = 0;
    std::size_t offset = 0;
    std::uint32_t length = 0;
};
using GblTagVisitor = std::function<void(const GblTag&)>;

// The name of a tag id ("header", "program data", ...), empty for a tag the
// agent does not know (the walk skips it by its length).
std::string_view gblTagName(std::uint32_t id);

// What the walk learnt about a valid image.
struct GblImage {
    std::uint32_t formatVersion = 0;  // 0x03000000 for today's format
    std::uint32_t type = 0;           // kGblTypeEncrypted, kGblTypeSigned
    std::optional<GblAppInfo> app;    // the first application info tag, if any
    std::size_t tags = 0;             // tags walked, header and end tag included
    std::size_t payloadTags = 0;      // tags of kGblPayloadTags
    std::size_t payloadBytes = 0;     // the lengths of their values, as stored (compressed, encrypted)
    std::uint32_t crc = 0;            // the end tag's CRC-32
    std::size_t length = 0;           // bytes up to the end of the end tag
    std::size_t trailing = 0;         // padding after the end tag

    bool encrypted() const { return (type & kGblTypeEncrypted) != 0; }
    bool isSigned() const { return (type & kGblTypeSigned) != 0; }
};

// Walks the tags of an image (see above for what it takes): every tag's
// length must fit in the file, the header must hold its format version and
// type, an application info tag its 28 bytes, an end tag its 4. The error
// names the failed check and where it failed, for instance "no GBL header
// tag at the start of the file", "header tag: format version 0x04000000,
// not 3", "end tag at offset 1200: length 8, not 4", "CRC-32 mismatch: the
// end tag holds 0x1234abcd, the file gives 0x89abcdef" or "byte 0xeb at
// offset 1212 after the end tag: not padding (0xff, 0x00 or 0x1a)".
// With an error, the image holds what the walk had learnt before it failed.
// `onTag` is called for every whole tag the walk reaches (its length fits in
// the file), in file order, before the tag's own checks.
Result<GblImage> verifyGbl(std::span<const std::uint8_t> bytes, const GblTagVisitor& onTag = {});

}  // namespace mp::ncp
