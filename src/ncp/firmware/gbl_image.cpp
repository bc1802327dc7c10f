/*
 * Checks a GBL image before it goes to the chip. verifyGbl walks tags from offset 0, reading each
 * id and length little-endian, passes each tag that fits to the visitor, applies the header,
 * application info, payload and end-tag checks, then jumps past the value. The end tag's CRC-32
 * uses a table built at compile time. gblTagName and hex32 supply the names and hex text that
 * errors and tools show, and every refusal returns the partly filled GblImage with its error.
 */
#include "ncp/firmware/gbl_image.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

namespace mp::ncp {
namespace {

// Entry i is the reflected CRC of the single byte i after eight shift steps, so crc32 handles a
// whole byte with one lookup.
constexpr std::array<std::uint32_t, 256> makeCrc32Table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        table[i] = crc;
    }
    return table;
}
constexpr auto kCrc32Table = makeCrc32Table();

// Caller must ensure at + 4 <= size; for instance bytes EB 17 A6 03 give 0x03A617EB, the header
// tag id.
std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// The tags the agent knows by name. The id's bytes mirror each other (the
// header's and the SE upgrade's excepted), which is how the format marks them.
struct TagName {
    std::uint32_t id;
    std::string_view name;
};
constexpr TagName kTagNames[] = {
    {kGblHeaderTag, "header"},
    {kGblAppInfoTag, "application info"},
    {kGblProgramTag, "program data"},
    {0xFD0303FD, "erase, then program data"},
    {0xFD0505FD, "LZ4 program data"},
    {0xFD0707FD, "LZMA program data"},
    {0xF80A0AF8, "delta program data"},
    {0xF80B0BF8, "LZ4 delta program data"},
    {0xF80C0CF8, "LZMA delta program data"},
    {0xF50909F5, "bootloader upgrade"},
    {0x5EA617EB, "SE upgrade"},
    {0xFA0606FA, "encryption init"},
    {0xF90707F9, "encrypted data"},
    {0xF70A0AF7, "signature"},
    {kGblEndTag, "end"},
};

// Formats 0x1A as "0x1a"; the 8-byte buffer holds the four characters and the terminator.
std::string hex8(std::uint8_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", static_cast<unsigned>(v));
    return text;
}

}  // namespace

std::string hex32(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(v));
    return text;
}

// Linear search; an id absent from kTagNames gives an empty view, which callers treat as unknown.
std::string_view gblTagName(std::uint32_t id) {
    for (const TagName& t : kTagNames)
        if (t.id == id) return t.name;
    return {};
}

// Complementing on entry and exit makes the default 0 start from all ones and lets an earlier
// result continue; each byte indexes the table with the low byte of crc XOR b.
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
    crc = ~crc;
    for (std::uint8_t b : bytes) crc = (crc >> 8) ^ kCrc32Table[(crc ^ b) & 0xFFu];
    return ~crc;
}

Result<GblImage> verifyGbl(std::span<const std::uint8_t> bytes, const GblTagVisitor& onTag) {
    GblImage image;
    // A refusal keeps what was learnt so far: the image tool shows it.
    auto fail = [&image](std::string text) -> Result<GblImage> { return {image, error(std::move(text))}; };
    // This check also guarantees that the loop's first tag, at offset 0, is the header.
    if (bytes.size() < 4 || le32(bytes, 0) != kGblHeaderTag) return fail("no GBL header tag at the start of the file");
    std::size_t at = 0;  // start of the next tag
    for (;;) {
        // at never passes the end, because each length is checked against the bytes left before at
        // advances.
        const std::size_t left = bytes.size() - at;
        if (left == 0) return fail("no end tag: the file ends after " + std::to_string(image.tags) + " tags");
        if (left < kGblTagHeaderSize)
            return fail("tag at offset " + std::to_string(at) + " cut short: " + std::to_string(left) +
                        " bytes left of its 8-byte id and length");
        const std::uint32_t id = le32(bytes, at);
        const std::uint32_t length = le32(bytes, at + 4);
        const std::size_t value = at + kGblTagHeaderSize;
        const std::string where = " at offset " + std::to_string(at);
        // Checked before the bounds check, so an end tag of the wrong length is named as such even
        // when it also runs past the file.
        if (id == kGblEndTag && length != 4)
            return fail("end tag" + where + ": length " + std::to_string(length) + ", not 4");
        // Compared with what is left, never added to the offset: a length
        // near 2^32 must not wrap around on a 32-bit hub.
        if (length > bytes.size() - value)
            return fail("tag " + hex32(id) + where + ": length " + std::to_string(length) +
                        " runs past the end of the file (" + std::to_string(bytes.size() - value) + " bytes left)");
        ++image.tags;
        if (onTag) onTag(GblTag{id, at, length});

        // Only the first tag has offset 0; a later header id falls to the next branch and is
        // refused.
        if (at == 0) {
            if (length < kGblHeaderValueSize)
                return fail("header tag: length " + std::to_string(length) + ", shorter than its 8 bytes");
            // For example 0x03000000 >> 24 is 3 and passes; 0x04000000 fails.
            image.formatVersion = le32(bytes, value);
            // A newer container (version 4) or a damaged field: the flags
            // that follow mean nothing then, and the bootloader takes only 3.
            if (image.formatVersion >> 24 != kGblFormatMajor)
                return fail("header tag: format version " + hex32(image.formatVersion) + ", not " +
                            std::to_string(kGblFormatMajor));
            image.type = le32(bytes, value + 4);
        } else if (id == kGblHeaderTag) {
            return fail("second header tag" + where + ": one image holds one header");
        } else if (id == kGblAppInfoTag && !image.app) {
            if (length < kGblAppInfoValueSize)
                return fail("application info tag" + where + ": length " + std::to_string(length) +
                            ", shorter than its 28 bytes");
            GblAppInfo app{le32(bytes, value), le32(bytes, value + 4), le32(bytes, value + 8), {}};
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(value + 12), app.productId.size(),
                        app.productId.begin());
            image.app = app;
        } else if (id == kGblEndTag) {
            const std::uint32_t stored = le32(bytes, value);
            image.crc = stored;
            // Covers every byte before the end tag's value: with the end tag at offset 1200, value
            // is 1208, the CRC spans 1208 bytes and length becomes 1212.
            const std::uint32_t computed = crc32(bytes.first(value));
            if (stored != computed)
                return fail("CRC-32 mismatch: the end tag holds " + hex32(stored) + ", the file gives " +
                            hex32(computed));
            // Reached only after the CRC matches, so a corrupted file is reported as a CRC error
            // first.
            if (image.payloadTags == 0)
                return fail(
                    "nothing to program: no program, LZ4, LZMA, delta, bootloader or SE upgrade tag before "
                    "the end tag" +
                    where);
            image.length = value + 4;
            image.trailing = bytes.size() - image.length;
            for (std::size_t i = image.length; i < bytes.size(); ++i)
                if (!isGblPadding(bytes[i]))
                    return fail("byte " + hex8(bytes[i]) + " at offset " + std::to_string(i) +
                                " after the end tag: not padding (0xff, 0x00 or 0x1a)");
            return {image, {}};
        } else if (std::find(std::begin(kGblPayloadTags), std::end(kGblPayloadTags), id) != std::end(kGblPayloadTags)) {
            ++image.payloadTags;
            image.payloadBytes += length;
        }
        // Cannot wrap, since length was checked against the bytes left after value.
        at = value + length;
    }
}

}  // namespace mp::ncp
