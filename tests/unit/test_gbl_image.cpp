// The walk over a GBL image's tags, and the CRC-32 it checks, on images made
// by the tests' own writer: valid ones of each shape, and a table of broken
// ones (anything that is not a version 3 image with something to program)
// with the check each fails.
#include "ncp/firmware/gbl_image.h"

#include <algorithm>
#include <string>
#include <tuple>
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

// The smallest well-formed file, header and end tag only, byte for byte; its
// CRC-32 (0xe09a4ce9) was computed with zlib, not with the code under test.
// It holds nothing to program, so it is not an image the chip is sent.
TEST(GblWriter, SmallestFileIsByteForByteTheFormat) {
    const Bytes expected = {0xeb, 0x17, 0xa6, 0x03, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00,
                            0x00, 0x00, 0xfc, 0x04, 0x04, 0xfc, 0x04, 0x00, 0x00, 0x00, 0xe9, 0x4c, 0x9a, 0xe0};
    const Bytes image = GblWriter().header().end();
    EXPECT_EQ(image, expected);
    EXPECT_EQ(crc32(image), kCrc32Residue);  // a file through its stored CRC always gives the residue
    EXPECT_EQ(verifyGbl(image).err.text(),
              "nothing to program: no program, LZ4, LZMA, delta, bootloader or SE upgrade tag before the end tag at "
              "offset 16");
}

// The writer's images of a chosen size hold together at every size around
// the tag boundaries (a test that counts blocks on the line relies on it).
TEST(GblWriter, ImagesOfAChosenSizeAreValid) {
    for (std::size_t total : {76u, 77u, 3000u, 4171u, 4172u, 4173u, 4184u, 4185u, 8280u, 40000u}) {
        SCOPED_TRACE(total);
        const Bytes image = mp::test::syntheticGblOfSize(total);
        EXPECT_EQ(image.size(), total);
        auto [gbl, err] = verifyGbl(image);
        EXPECT_FALSE(err) << err.text();
        EXPECT_EQ(gbl.trailing, 0u);
    }
}

TEST(GblImage, ValidImageWithApplicationInfo) {
    const Bytes image = mp::test::syntheticGbl(10000);  // three program data tags
    auto [gbl, err] = verifyGbl(image);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(gbl.tags, 6u);  // header, application info, 3 x program data, end
    EXPECT_EQ(gbl.payloadTags, 3u);
    EXPECT_FALSE(gbl.encrypted());
    EXPECT_FALSE(gbl.isSigned());
    ASSERT_TRUE(gbl.app);
    EXPECT_EQ(gbl.app->type, 0x01u);
    EXPECT_EQ(gbl.app->version, 0x07040300u);
    EXPECT_EQ(gbl.app->capabilities, 0u);
    EXPECT_EQ(gbl.length, image.size());
    EXPECT_EQ(gbl.trailing, 0u);
}

// An encrypted, signed image: its program data is inside the encrypted GBL
// data tag. Header flags, unknown tags skipped by their length, and padding
// behind the end tag: all accepted, the padding counted.
TEST(GblImage, EncryptedImageUnknownTagsAndPadding) {
    const Bytes image = GblWriter()
                            .header(kGblTypeEncrypted | kGblTypeSigned)
                            .tag(0xFA0606FA, Bytes(33, 0x11))
                            .appInfo(0x02, 0x00010002, 0x00000003)
                            .tag(0x12345678, {})
                            .tag(0xF90707F9, Bytes(200, 0x33))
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
    EXPECT_EQ(gbl.tags, 7u);
    EXPECT_EQ(gbl.payloadTags, 1u);
    EXPECT_EQ(gbl.trailing, 100u);
    EXPECT_EQ(gbl.length, image.size() - 100);
}

// What the image tool shows: every tag in file order with its offset and
// length, the product id, the end tag's CRC-32 and the payload's bytes. A
// refused image keeps what the walk had learnt, and its tags up to the fault.
TEST(GblImage, WalkShowsEveryTagAndWhatItLearnt) {
    const Bytes image = GblWriter()
                            .header(kGblTypeSigned)
                            .appInfo(0x01, 0x07040300, 0x10)
                            .program(0x1000, Bytes(100, 0x55))
                            .tag(0x12345678, Bytes(3, 0))
                            .tag(0xFD0505FD, Bytes(20, 0x44))
                            .end(7);
    std::vector<GblTag> tags;
    auto [gbl, err] = verifyGbl(image, [&tags](const GblTag& t) { tags.push_back(t); });
    ASSERT_FALSE(err) << err.text();
    const std::vector<std::tuple<std::uint32_t, std::size_t, std::uint32_t, std::string_view>> expected = {
        {kGblHeaderTag, 0, 8, "header"},           {kGblAppInfoTag, 16, 28, "application info"},
        {kGblProgramTag, 52, 104, "program data"}, {0x12345678, 164, 3, ""},
        {0xFD0505FD, 175, 20, "LZ4 program data"}, {kGblEndTag, 203, 4, "end"},
    };
    ASSERT_EQ(tags.size(), expected.size());
    for (std::size_t i = 0; i < tags.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& [id, offset, length, name] = expected[i];
        EXPECT_EQ(tags[i].id, id);
        EXPECT_EQ(tags[i].offset, offset);
        EXPECT_EQ(tags[i].length, length);
        EXPECT_EQ(gblTagName(tags[i].id), name);
    }
    ASSERT_TRUE(gbl.app);
    EXPECT_EQ(gbl.app->productId[0], 0xA0);  // the writer's product id: A0 A1 ... AF
    EXPECT_EQ(gbl.app->productId[15], 0xAF);
    EXPECT_EQ(gbl.payloadBytes, 124u);  // 104 + 20, values as stored
    EXPECT_EQ(gbl.crc, static_cast<std::uint32_t>(image[211]) | image[212] << 8 | image[213] << 16 |
                           static_cast<std::uint32_t>(image[214]) << 24);
    EXPECT_EQ(gbl.trailing, 7u);

    Bytes corrupted = image;
    corrupted[100] ^= 0x01;
    tags.clear();
    auto [partial, refused] = verifyGbl(corrupted, [&tags](const GblTag& t) { tags.push_back(t); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(tags.size(), 6u);  // the end tag is reached, its CRC is what fails
    EXPECT_TRUE(partial.isSigned());
    EXPECT_EQ(partial.formatVersion, 0x03000000u);
    EXPECT_EQ(partial.crc, gbl.crc);

    tags.clear();
    (void)verifyGbl(Bytes(image.begin(), image.begin() + 150), [&tags](const GblTag& t) { tags.push_back(t); });
    EXPECT_EQ(tags.size(), 2u);  // the program data tag runs past the end: not a whole tag
}

// Each tag that carries something to program makes an image of its own;
// a minor format version is still version 3.
TEST(GblImage, EveryKindOfPayloadIsSomethingToProgram) {
    for (std::uint32_t id : kGblPayloadTags) {
        SCOPED_TRACE(hex32(id));
        auto [gbl, err] = verifyGbl(GblWriter().header(0, 0x03010000).tag(id, Bytes(20, 0x44)).end());
        EXPECT_FALSE(err) << err.text();
        EXPECT_EQ(gbl.payloadTags, 1u);
    }
}

// What flash tools and XMODEM leave behind an image: 0xFF, 0x00 and 0x1A,
// in runs of one or mixed.
TEST(GblImage, PaddingAfterTheEndTag) {
    const Bytes image = GblWriter().header().program(0, {1, 2, 3}).end();
    const std::vector<Bytes> paddings = {{0xFF}, Bytes(127, 0x1A), Bytes(5000, 0x00), {0xFF, 0xFF, 0x00, 0x1A, 0x1A}};
    for (const Bytes& padding : paddings) {
        Bytes padded = image;
        padded.insert(padded.end(), padding.begin(), padding.end());
        auto [gbl, err] = verifyGbl(padded);
        EXPECT_FALSE(err) << err.text();
        EXPECT_EQ(gbl.length, image.size());
        EXPECT_EQ(gbl.trailing, padding.size());
    }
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
    Bytes twoImages = good;
    twoImages.insert(twoImages.end(), good.begin(), good.end());
    Bytes paddingThenText = base().end(3);
    paddingThenText.push_back('x');
    Bytes secondEndTag = good;
    secondEndTag.insert(secondEndTag.end(), good.end() - 12, good.end());
    Bytes bigEndianId = good;
    std::reverse(bigEndianId.begin(), bigEndianId.begin() + 4);
    Bytes headerFourBytesIn(4, 0);
    headerFourBytesIn.insert(headerFourBytesIn.end(), good.begin(), good.end());
    Bytes endBeforeProgram = GblWriter().header().appInfo(0x01, 0x07040300, 0).end();
    const Bytes programTag = GblWriter().program(0, data).bytes();
    endBeforeProgram.insert(endBeforeProgram.end(), programTag.begin(), programTag.end());
    const std::string noHeader = "no GBL header tag at the start of the file";
    const std::string nothingToProgram =
        "nothing to program: no program, LZ4, LZMA, delta, bootloader or SE upgrade tag before the end tag at offset ";
    const std::string notPadding = " after the end tag: not padding (0xff, 0x00 or 0x1a)";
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
        // The first four bytes damaged or missing: the check still runs, and refuses.
        {"header tag id, one bit flipped", flipped(0), noHeader},
        {"header tag id, last byte flipped", flipped(3), noHeader},
        {"header tag id big-endian", bigEndianId, noHeader},
        {"header tag four bytes in", headerFourBytesIn, noHeader},
        {"empty file", Bytes{}, noHeader},
        {"1-byte file", cut(1), noHeader},
        {"3-byte file", cut(3), noHeader},
        {"300,000 zero bytes (a power cut after installation)", Bytes(300000, 0x00), noHeader},
        {"random bytes", mp::test::FirmwareDir::pattern(1000), noHeader},
        // The header's format version: 3 only.
        {"format version 4 (a GBL v4 container)", GblWriter().header(0, 0x04000000).program(0, data).end(),
         "header tag: format version 0x04000000, not 3"},
        {"format version 0", GblWriter().header(0, 0).program(0, data).end(),
         "header tag: format version 0x00000000, not 3"},
        {"format version 0xffffffff, all flags set", GblWriter().header(0xFFFFFFFF, 0xFFFFFFFF).program(0, data).end(),
         "header tag: format version 0xffffffff, not 3"},
        {"format version 2", GblWriter().header(0, 0x02000000).program(0, data).end(),
         "header tag: format version 0x02000000, not 3"},
        // Nothing to program.
        {"header and end only", GblWriter().header().end(), nothingToProgram + "16"},
        {"header and application info only", GblWriter().header().appInfo(0x01, 0x07040300, 0).end(),
         nothingToProgram + "52"},
        {"signature and unknown tags only", GblWriter().header().tag(0xF70A0AF7, Bytes(64, 0)).tag(0x1234, {}).end(),
         nothingToProgram + "96"},
        {"end tag before the program tag", endBeforeProgram, nothingToProgram + "52"},
        // One header and one end tag, then only padding.
        {"second header mid-file", GblWriter().header().program(0, data).header().program(0, data).end(),
         "second header tag at offset 92: one image holds one header"},
        {"two images back to back", twoImages, "byte 0xeb at offset 140" + notPadding},
        {"a second end tag after the first", secondEndTag, "byte 0xfc at offset 140" + notPadding},
        {"padding, then text", paddingThenText, "byte 0x78 at offset 143" + notPadding},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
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
