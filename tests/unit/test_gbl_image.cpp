// The walk over a GBL image's tags, and the CRC-32 it checks, on images made
// by the tests' own writer: valid ones of each shape, and a table of broken
// ones with the check each fails.
#include "ncp/gbl_image.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/firmware_dir.h"
#include "support/gbl_writer.h"

namespace mp::ncp {
namespace {

using mp::test::GblWriter;
using testing::StartsWith;
using Bytes = std::vector<std::uint8_t>;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Crc32, KnownVectorsAndChaining) {
    EXPECT_EQ(crc32(Bytes{}), 0x00000000u);
    EXPECT_EQ(crc32(text("123456789")), 0xCBF43926u);
    EXPECT_EQ(crc32(text("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
    EXPECT_EQ(crc32(text("56789"), crc32(text("1234"))), 0xCBF43926u);
}

// The smallest image, header and end tag only, byte for byte; its CRC-32
// (0xe09a4ce9) was computed with zlib, not with the code under test.
TEST(GblWriter, SmallestImageIsByteForByteTheFormat) {
    const Bytes expected = {0xeb, 0x17, 0xa6, 0x03, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00,
                            0x00, 0x00, 0xfc, 0x04, 0x04, 0xfc, 0x04, 0x00, 0x00, 0x00, 0xe9, 0x4c, 0x9a, 0xe0};
    const Bytes image = GblWriter().header().end();
    EXPECT_EQ(image, expected);
    EXPECT_EQ(crc32(image), kCrc32Residue);  // a file through its stored CRC always gives the residue
    auto [gbl, err] = verifyGbl(image);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(gbl.formatVersion, 0x03000000u);
    EXPECT_EQ(gbl.tags, 2u);
    EXPECT_EQ(gbl.length, image.size());
    EXPECT_FALSE(gbl.app);
}

TEST(GblImage, ValidImageWithApplicationInfo) {
    const Bytes image = mp::test::syntheticGbl(10000);  // three program data tags
    ASSERT_TRUE(startsAsGbl(image));
    auto [gbl, err] = verifyGbl(image);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(gbl.tags, 6u);  // header, application info, 3 x program data, end
    EXPECT_FALSE(gbl.encrypted());
    EXPECT_FALSE(gbl.isSigned());
    ASSERT_TRUE(gbl.app);
    EXPECT_EQ(gbl.app->type, 0x01u);
    EXPECT_EQ(gbl.app->version, 0x07040300u);
    EXPECT_EQ(gbl.app->capabilities, 0u);
    EXPECT_EQ(gbl.length, image.size());
    EXPECT_EQ(gbl.trailing, 0u);
}

// Header flags, unknown tags skipped by their length, and padding behind the
// end tag: all accepted, the padding counted.
TEST(GblImage, FlagsUnknownTagsAndPadding) {
    const Bytes image = GblWriter()
                            .header(kGblTypeEncrypted | kGblTypeSigned)
                            .tag(0xFA0606FA, Bytes(33, 0x11))
                            .appInfo(0x02, 0x00010002, 0x00000003)
                            .tag(0x12345678, {})
                            .tag(0xF70A0AF7, Bytes(64, 0x22))
                            .end(100);
    auto [gbl, err] = verifyGbl(image);
    ASSERT_FALSE(err) << err.text();
    EXPECT_TRUE(gbl.encrypted());
    EXPECT_TRUE(gbl.isSigned());
    ASSERT_TRUE(gbl.app);
    EXPECT_EQ(gbl.app->type, 0x02u);
    EXPECT_EQ(gbl.app->version, 0x00010002u);
    EXPECT_EQ(gbl.app->capabilities, 0x00000003u);
    EXPECT_EQ(gbl.tags, 6u);
    EXPECT_EQ(gbl.trailing, 100u);
    EXPECT_EQ(gbl.length, image.size() - 100);
}

TEST(GblImage, OnlyTheHeaderTagIdAtTheStartMakesAGblImage) {
    EXPECT_TRUE(startsAsGbl(Bytes{0xeb, 0x17, 0xa6, 0x03}));
    EXPECT_FALSE(startsAsGbl(Bytes{0xeb, 0x17, 0xa6}));
    EXPECT_FALSE(startsAsGbl(Bytes{0x03, 0xa6, 0x17, 0xeb}));  // big-endian is another file
    EXPECT_FALSE(startsAsGbl(mp::test::FirmwareDir::pattern(1000)));
    Bytes later(4, 0);  // the id four bytes in
    later.insert(later.end(), {0xeb, 0x17, 0xa6, 0x03});
    EXPECT_FALSE(startsAsGbl(later));
    EXPECT_EQ(verifyGbl(later).err.text(), "no GBL header tag at the start of the file");
}

// Each broken image fails with the check it fails. The base image: header
// (16 bytes), application info (36), 64 bytes of program data (76): the end
// tag comes at offset 128 and the whole file is 140 bytes.
TEST(GblImage, BrokenImagesNameTheFailedCheck) {
    const Bytes data = mp::test::FirmwareDir::pattern(64);
    auto base = [&] { return GblWriter().header().appInfo(0x01, 0x07040300, 0).program(0, data); };
    const Bytes good = base().end();
    ASSERT_EQ(good.size(), 140u);
    ASSERT_FALSE(verifyGbl(good).err);
    auto cut = [&](std::size_t n) { return Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)); };
    auto flipped = [&](std::size_t at) {
        Bytes b = good;
        b[at] ^= 0x01;
        return b;
    };

    struct Case {
        const char* name;
        Bytes image;
        std::string error;  // exact, or the start of it when it ends with "..."
    };
    const std::vector<Case> cases = {
        {"truncated in program data", cut(100),
         "tag 0xfe0101fe at offset 52: length 68 runs past the end of the file (40 bytes left)"},
        {"truncated in the end tag's id", cut(134),
         "tag at offset 128 cut short: 6 bytes left of its 8-byte id and length"},
        {"truncated in the end tag's CRC", cut(138),
         "tag 0xfc0404fc at offset 128: length 4 runs past the end of the file (2 bytes left)"},
        {"header tag id only", cut(4), "tag at offset 0 cut short: 4 bytes left of its 8-byte id and length"},
        {"program byte changed", flipped(100), "CRC-32 mismatch: the end tag holds ..."},
        {"stored CRC changed", flipped(137), "CRC-32 mismatch: the end tag holds ..."},
        {"missing end tag", base().bytes(), "no end tag: the file ends after 3 tags"},
        {"length past the end", base().tag(0x12345678, {1, 2, 3}, 1000).end(),
         "tag 0x12345678 at offset 128: length 1000 runs past the end of the file (15 bytes left)"},
        {"length that would wrap around", base().tag(0x12345678, {1, 2, 3}, 0xFFFFFFF8).end(),
         "tag 0x12345678 at offset 128: length 4294967288 runs past the end of the file (15 bytes left)"},
        {"end tag length 8", base().tag(kGblEndTag, Bytes(8, 0)).bytes(), "end tag at offset 128: length 8, not 4"},
        {"end tag length 0", base().tag(kGblEndTag, {}).bytes(), "end tag at offset 128: length 0, not 4"},
        {"header without its type", GblWriter().tag(kGblHeaderTag, {0, 0, 0, 3}).end(),
         "header tag: length 4, shorter than its 8 bytes"},
        {"application info cut short", GblWriter().header().tag(kGblAppInfoTag, Bytes(12, 0)).end(),
         "application info tag at offset 16: length 12, shorter than its 28 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(startsAsGbl(c.image));
        auto [gbl, err] = verifyGbl(c.image);
        ASSERT_TRUE(err);
        if (c.error.ends_with("..."))
            EXPECT_THAT(err.text(), StartsWith(c.error.substr(0, c.error.size() - 3)));
        else
            EXPECT_EQ(err.text(), c.error);
    }
}

TEST(GblImage, CrcMismatchNamesBothValues) {
    Bytes image = GblWriter().header().end();
    image[image.size() - 4] = 0x00;  // stored e9 4c 9a e0 becomes 00 4c 9a e0
    EXPECT_EQ(verifyGbl(image).err.text(), "CRC-32 mismatch: the end tag holds 0xe09a4c00, the file gives 0xe09a4ce9");
}

}  // namespace
}  // namespace mp::ncp
