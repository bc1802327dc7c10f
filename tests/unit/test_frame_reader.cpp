// The frame reader: how a byte stream, cut into reads anywhere, becomes
// frames and decoding errors under both resynchronisation rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ncp/link/frame_reader.h"

namespace mp::ncp {
namespace {

const Bytes kPing = {0xAA, 0x01, 0x20, 0x00, 0x00, 0x35};     // SoC ping answer, status 0
const Bytes kVersion = {0xAA, 0x01, 0x20, 0x02, 0x00, 0x33};  // SoC version answer, status only
const Frame kPingFrame{0x20, 0x00, {0x00}, 0x35};
const Frame kVersionFrame{0x20, 0x02, {0x00}, 0x33};

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One thing next() handed out: a frame, or an error with what came with it.
struct Cut {
    std::string error;  // empty: decoded cleanly
    Frame frame;
    bool operator==(const Cut&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Cut& c) {
    return os << (c.error.empty() ? "ok" : c.error) << " " << frameText(c.frame);
}

// Appends each read and takes every frame the reader has after it.
std::vector<Cut> readAll(FrameReader& reader, const std::vector<Bytes>& reads) {
    std::vector<Cut> out;
    for (const auto& r : reads) {
        reader.append(r);
        while (auto next = reader.next()) out.push_back({next->err ? next->err.text() : "", next->value});
    }
    return out;
}

TEST(FrameReader, CutsTheStreamIntoFrames) {
    const Bytes lying = {0xAA, 0x05, 0x20, 0x00, 0x36};  // announces 5 data bytes, has none
    const Bytes longest = Frame{0x22, 0x00, Bytes(255, 0x5A), 0}.toBytes();
    const Frame sofInData{0x22, 0x01, {0xAA, 0x12, 0xAA}, 0};
    struct Case {
        const char* name;
        Resync rule;
        std::vector<Bytes> reads;
        std::vector<Cut> cuts;
        Bytes left;  // what take() hands out at the end
    };
    const auto A = Resync::AfterRead;
    const auto E = Resync::AtEveryFrame;
    const std::vector<Case> cases = {
        {"one frame", A, {kPing}, {{"", kPingFrame}}, {}},
        {"frame without data", A, {{0xAA, 0x00, 0x20, 0x00, 0x36}}, {{"", {0x20, 0x00, {}, 0x36}}}, {}},
        {"two frames in one read", A, {concat({kPing, kVersion})}, {{"", kPingFrame}, {"", kVersionFrame}}, {}},
        {"noise before the frame", A, {concat({{0x11, 0x22}, kPing})}, {{"", kPingFrame}}, {}},
        {"a read without start byte leaves nothing", A, {{0x11, 0x22, 0x33}}, {}, {}},
        {"incomplete frame waits", A, {{0xAA, 0x01, 0x20, 0x00, 0x00}}, {}, {0xAA, 0x01, 0x20, 0x00, 0x00}},
        {"four bytes wait", A, {{0xAA, 0x00, 0x20, 0x00}}, {}, {0xAA, 0x00, 0x20, 0x00}},
        {"longest frame over three reads",
         A,
         {Bytes(longest.begin(), longest.begin() + 100), Bytes(longest.begin() + 100, longest.begin() + 200),
          Bytes(longest.begin() + 200, longest.end())},
         {{"", {0x22, 0x00, Bytes(255, 0x5A), longest.back()}}},
         {}},
        {"start byte inside the data", A, {sofInData.toBytes()}, {{"", {0x22, 0x01, {0xAA, 0x12, 0xAA}, 0xCA}}}, {}},
        {"bad checksum, then a good frame",
         A,
         {concat({{0xAA, 0x00, 0x20, 0x00, 0x37}, kPing})},
         {{"FCS mismatch, expected 0X36, got 0X37", {0x20, 0x00, {}, 0x37}}, {"", kPingFrame}},
         {}},
        // The length byte decides: the false start takes the real frame with it.
        {"length byte that lies swallows the frame behind",
         A,
         {concat({lying, kPing})},
         {{"FCS mismatch, expected 0X30, got 0X0", {0x20, 0x00, {0x36, 0xAA, 0x01, 0x20, 0x00}, 0x00}}},
         {0x35}},
        // After a frame the next is expected at once: bytes there are a frame.
        {"garbage right behind a frame",
         A,
         {concat({kPing, {0x55, 0x00, 0x20, 0x00, 0x36}})},
         {{"", kPingFrame}, {"Invalid SOF byte, expected 0xAA, got 0X55", {}}},
         {}},
        {"short garbage behind a frame waits, the next read drops it",
         A,
         {concat({kPing, {0x11, 0x22, 0x33}}), kVersion},
         {{"", kPingFrame}, {"", kVersionFrame}},
         {}},
        {"short garbage behind a frame is left over",
         A,
         {concat({kPing, {0x11, 0x22, 0x33}})},
         {{"", kPingFrame}},
         {0x11, 0x22, 0x33}},
        // The chip's rule: a false start costs only its start byte.
        {"other end: a lying length byte costs one byte",
         E,
         {concat({lying, kPing})},
         {{"FCS mismatch, expected 0X30, got 0X0", {0x20, 0x00, {0x36, 0xAA, 0x01, 0x20, 0x00}, 0x00}},
          {"", kPingFrame}},
         {}},
        {"other end: garbage behind a frame is skipped",
         E,
         {concat({kPing, {0x55, 0x00}, kVersion})},
         {{"", kPingFrame}, {"", kVersionFrame}},
         {}},
        {"other end: bad checksum, then a good frame",
         E,
         {concat({{0xAA, 0x00, 0x20, 0x00, 0x37}, kPing})},
         {{"FCS mismatch, expected 0X36, got 0X37", {0x20, 0x00, {}, 0x37}}, {"", kPingFrame}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameReader reader(c.rule);
        EXPECT_EQ(readAll(reader, c.reads), c.cuts);
        EXPECT_EQ(reader.buffered(), c.left.size());
        EXPECT_EQ(reader.take(), c.left);
        EXPECT_EQ(reader.buffered(), 0u);
    }
}

// Where a read ends makes no difference to the frames, under either rule.
TEST(FrameReader, SplitAtEveryPosition) {
    const Bytes stream =
        concat({{0x11, 0xAA - 1}, kPing, kVersion, Frame{0x2B, 0x03, {0xAA, 0x00, 0xAA}, 0}.toBytes()});
    for (Resync rule : {Resync::AfterRead, Resync::AtEveryFrame}) {
        FrameReader whole(rule);
        const std::vector<Cut> expected = readAll(whole, {stream});
        ASSERT_EQ(expected.size(), 3u);
        for (std::size_t at = 0; at <= stream.size(); ++at) {
            SCOPED_TRACE("split at " + std::to_string(at));
            FrameReader reader(rule);
            EXPECT_EQ(readAll(reader, {Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(at)),
                                       Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at), stream.end())}),
                      expected);
            EXPECT_EQ(reader.buffered(), 0u);
        }
    }
}

// A lender hands the unread bytes out and takes them back later: nothing is
// lost or doubled on the way.
TEST(FrameReader, TakenBytesComeBackWhole) {
    FrameReader reader;
    reader.append(concat({kPing, {0xAA, 0x01, 0x20}}));
    ASSERT_TRUE(reader.next().has_value());
    Bytes rest = reader.take();
    EXPECT_EQ(rest, (Bytes{0xAA, 0x01, 0x20}));
    EXPECT_FALSE(reader.next().has_value());
    reader.append(rest);
    EXPECT_EQ(readAll(reader, {{0x02, 0x00, 0x33}}), (std::vector<Cut>{{"", kVersionFrame}}));
}

}  // namespace
}  // namespace mp::ncp
