#include <gtest/gtest.h>

#include <string>

#include "ncp/clusters/attribute_set.h"
#include "ncp/link/byte_reader.h"

namespace mp::ncp {
namespace {

TEST(ByteReader, ReadsLittleEndianValues) {
    const Bytes data{0x34, 0x12, 0x9C, 0xFF, 0x18, 0xFC, 0x01, 0x00, 0x00, 0x80, 0xFF,
                     0x02, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    std::uint16_t u16 = 0;
    std::int16_t minus100 = 0, minus1000 = 0;
    std::uint32_t u32 = 0;
    std::int8_t i8 = 0;
    bool two = false, zero = true;
    std::uint64_t u64 = 0;
    ByteReader r(data);
    r.u16(u16).i16(minus100).i16(minus1000).u32(u32).i8(i8).boolean(two).boolean(zero).u64(u64);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(u16, 0x1234);
    EXPECT_EQ(minus100, -100);
    EXPECT_EQ(minus1000, -1000);
    EXPECT_EQ(u32, 0x80000001u);  // byte 0 is the least significant
    EXPECT_EQ(i8, -1);
    EXPECT_TRUE(two);  // any non-zero byte is true
    EXPECT_FALSE(zero);
    EXPECT_EQ(u64, 0x0807060504030201u);
    EXPECT_EQ(r.remaining(), 0u);
}

TEST(ByteReader, SignedThirtyTwoBits) {
    const Bytes data{0xFE, 0xFF, 0xFF, 0xFF};
    std::int32_t v = 0;
    EXPECT_TRUE(ByteReader(data).i32(v).ok());
    EXPECT_EQ(v, -2);
}

// A read that would run past the end fails the reader; every later read does
// nothing, even one that would still fit, and targets keep their values.
TEST(ByteReader, FirstFailureStopsTheChain) {
    struct Case {
        const char* name;
        Bytes data;
        std::size_t offset;
    };
    const Case cases[] = {
        {"empty", {}, 0},
        {"one byte for a u16", {0x01}, 0},
        {"three bytes for a u32", {0x01, 0x02, 0x03}, 0},
        {"offset at end", {0x01, 0x02}, 2},
        {"offset past end", {0x01, 0x02}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ByteReader r(c.data, c.offset);
        std::uint32_t big = 77;
        std::uint8_t small = 55;
        r.u32(big);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(big, 77u);
        r.u8(small);
        EXPECT_EQ(small, 55) << "a failed reader must not read on";
        EXPECT_EQ(r.remaining(), 0u);
    }
}

TEST(ByteReader, FailedWideReadLeavesPositionForNothing) {
    const Bytes data{0xAA, 0xBB, 0xCC};
    ByteReader r(data);
    std::uint8_t first = 0, after = 0;
    std::uint64_t wide = 9;
    r.u8(first).u64(wide).u8(after);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(first, 0xAA);
    EXPECT_EQ(wide, 9u);
    EXPECT_EQ(after, 0) << "bytes after the failure are not read even though one is left";
}

TEST(ByteReader, ExactFitAndSkip) {
    const Bytes data{0x00, 0x01, 0x02, 0x03};
    std::uint8_t last = 0;
    ByteReader r(data);
    EXPECT_TRUE(r.skip(3).u8(last).ok());
    EXPECT_EQ(last, 3);
    EXPECT_TRUE(r.skip(0).ok());
    EXPECT_FALSE(r.skip(1).ok());
}

TEST(ByteReader, TextFieldNeedsItsWholeWidth) {
    const Bytes data{'a', 'b', 'c'};
    std::string s = "unchanged";
    EXPECT_FALSE(ByteReader(data).text(s, 4).ok());
    EXPECT_EQ(s, "unchanged");
    EXPECT_TRUE(ByteReader(data).text(s, 3).ok());
    EXPECT_EQ(s, "abc");
}

TEST(TrimText, NulThenSpacesFromBothEnds) {
    using namespace std::string_literals;
    struct Case {
        std::string raw;
        std::string text;
    };
    const Case cases[] = {
        {"Acme"s + std::string(28, '\0'), "Acme"},
        {"  Acme  "s + std::string(24, '\0'), "Acme"},
        {std::string(32, '\0'), ""},
        {std::string(16, ' '), ""},
        {"ab \0 "s, "ab \0"s},                 // the NUL between the spaces stops the space trim
        {"\0\0 x \0"s, "x"},                   // NUL trim first, then spaces
        {" \0a"s, "\0a"s},                     // a leading space hides the NUL from the NUL trim
        {"a\0b c"s, "a\0b c"s},                // inner bytes stay
        {"\xC3\xA9t\xE9"s, "\xC3\xA9t\xE9"s},  // bytes as they are, no conversion
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trimText(c.raw), c.text) << "raw size " << c.raw.size();
}

TEST(JsonText, KeepsUtf8AndReplacesOtherBytes) {
    using namespace std::string_literals;
    const std::string repl = "\xEF\xBF\xBD";
    struct Case {
        std::string raw;
        std::string text;
    };
    const Case cases[] = {
        {"Acme", "Acme"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x92\xA1", "\xF0\x9F\x92\xA1"},
        {"t\xE9st", "t" + repl + "st"},        // Latin-1 byte
        {"\xC3", repl},                        // cut sequence at the end
        {"\xED\xA0\x80", repl + repl + repl},  // surrogate
        {"\xC0\xAF", repl + repl},             // overlong
        {"a\0b"s, "a\0b"s},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonText(c.raw), c.text);
    // Whatever a device sends, the JSON form can be written out.
    EXPECT_NO_THROW((void)nlohmann::json(jsonText("\xFF\xFE name")).dump());
}

}  // namespace
}  // namespace mp::ncp
