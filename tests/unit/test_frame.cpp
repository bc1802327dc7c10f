// The frame codec and the protocol vocabulary: encodings, decode errors with
// their exact texts, the response check, signatures and the two name tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ncp/link/frame.h"
#include "ncp/link/vocabulary.h"

namespace mp::ncp {
namespace {

using B = Bytes;

// The wire form is start byte 0xAA, data length, group, code, data, then an FCS chosen so that all
// bytes sum to zero modulo 256. For example, AA+00+20+00 = 0xCA, and 0x100 − 0xCA gives the FCS
// 0x36.
TEST(FrameEncoding, WireFormOfKnownFrames) {
    struct Case {
        Frame frame;
        Bytes wire;
    };
    const std::vector<Case> cases = {
        {{0x20, 0x00, {}, 0}, {0xAA, 0x00, 0x20, 0x00, 0x36}},            // SoC ping
        {{0x20, 0x01, {}, 0}, {0xAA, 0x00, 0x20, 0x01, 0x35}},            // SoC reset
        {{0x20, 0x02, {}, 0}, {0xAA, 0x00, 0x20, 0x02, 0x34}},            // SoC version
        {{0x20, 0x06, {}, 0}, {0xAA, 0x00, 0x20, 0x06, 0x30}},            // bootloader start
        {{0x20, 0x07, {}, 0}, {0xAA, 0x00, 0x20, 0x07, 0x2F}},            // DFU start
        {{0x21, 0x00, {}, 0}, {0xAA, 0x00, 0x21, 0x00, 0x35}},            // Network info
        {{0x40, 0x08, {0x00}, 0}, {0xAA, 0x01, 0x40, 0x08, 0x00, 0x0D}},  // DFU result acknowledgement
        {{0x80, 0x08, {0x00}, 0}, {0xAA, 0x01, 0x80, 0x08, 0x00, 0xCD}},  // DFU result event
        {{0x22, 0x01, {0x34, 0x12, 0x01}, 0}, {0xAA, 0x03, 0x22, 0x01, 0x34, 0x12, 0x01, 0xE9}},
        // The FCS wraps: AA + 00 + 56 = 0x100.
        {{0x56, 0x00, {}, 0}, {0xAA, 0x00, 0x56, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        // Each failure is labelled with the frame's decimal text, so a failing entry can be told
        // apart in the table.
        SCOPED_TRACE(frameText(c.frame));
        EXPECT_EQ(c.frame.toBytes(), c.wire);
        // Every case sets the stored Fcs to 0, so this shows that checksum() computes the byte
        // from the fields and does not read the stored one.
        EXPECT_EQ(c.frame.checksum(), c.wire.back());
    }
}

// Frames made from a kind and a signature carry the functional group in the
// low four bits of the group byte.
TEST(FrameEncoding, FramesOfKindAndSignature) {
    EXPECT_EQ(Frame::request(sig::SocPing).toBytes(), (B{0xAA, 0x00, 0x20, 0x00, 0x36}));
    EXPECT_EQ(Frame::request(sig::NetworkInfo).toBytes(), (B{0xAA, 0x00, 0x21, 0x00, 0x35}));
    // Kind supplies the high nibble: a request gives 0x2_, an answer 0x4_, an event 0x8_. Here
    // AA+01+40+08+00 = 0xF3, so the FCS is 0x0D.
    EXPECT_EQ(Frame::of(kind::Answer, sig::SocDfuResult, {0x00}).toBytes(), (B{0xAA, 0x01, 0x40, 0x08, 0x00, 0x0D}));
    EXPECT_EQ(Frame::of(kind::Event, sig::SocDfuResult, {0x00}).toBytes(), (B{0xAA, 0x01, 0x80, 0x08, 0x00, 0xCD}));
    // GetGroup's signature has high byte 0x0B, which becomes group byte 0x2B once the request
    // nibble is added. signature() strips the nibble again, giving the same signature back.
    const Frame getGroup = Frame::request(sig::GetGroup, {0x01});
    EXPECT_EQ(getGroup.Group, 0x2B);
    EXPECT_EQ(getGroup.Code, 0x03);
    EXPECT_EQ(getGroup.signature(), sig::GetGroup);
}

// toBytes ignores the stale Fcs of 0x99 and also leaves the field unchanged, so encoding does not
// write the checksum back into the frame.
TEST(FrameEncoding, FcsIsComputedAfreshAndFieldLeftAlone) {
    Frame fr{0x20, 0x00, {}, 0x99};
    EXPECT_EQ(fr.toBytes(), (B{0xAA, 0x00, 0x20, 0x00, 0x36}));
    EXPECT_EQ(fr.Fcs, 0x99);
}

// A one-byte length caps the data at 255 bytes, so the largest frame is 255 + 5 = 260 bytes, with
// 0xFF in the length byte.
TEST(FrameEncoding, LongestFrameSumsToZero) {
    Frame fr{0x2A, 0x04, Bytes(255, 0xFF), 0};
    const Bytes wire = fr.toBytes();
    ASSERT_EQ(wire.size(), 260u);
    EXPECT_EQ(wire[1], 0xFF);
    unsigned sum = 0;
    for (auto b : wire) sum += b;
    // The zero-sum rule holds even when the total runs far past 255, because only the sum modulo
    // 256 is checked.
    EXPECT_EQ(sum % 256, 0u);
    auto back = fromBytes(wire);
    ASSERT_TRUE(back.ok()) << back.err.text();
    EXPECT_EQ(back.value.Data, fr.Data);
}

// fromBytes checks in a fixed order: at least 5 bytes, then the start byte, then that the length
// byte equals the total size minus 5, then the FCS. Error texts print the received byte as
// uppercase "0X" hex without zero padding (0X5, 0X0), unlike the literal "0xAA". Only an FCS
// mismatch still returns the parsed frame, holding the received FCS; every other error returns a
// default Frame.
TEST(FrameDecoding, CasesInCheckOrder) {
    struct Case {
        const char* name;
        Bytes wire;
        std::optional<std::string> error;  // nothing: decodes cleanly
        Frame frame;                       // what comes back with it
    };
    // The last field is what must come back: it is the received FCS when decoding succeeds or the
    // FCS mismatches, and empty for the other errors.
    const std::vector<Case> cases = {
        {"DFU result event", {0xAA, 0x01, 0x80, 0x08, 0x00, 0xCD}, std::nullopt, {0x80, 0x08, {0x00}, 0xCD}},
        {"frame without data", {0xAA, 0x00, 0x20, 0x00, 0x36}, std::nullopt, {0x20, 0x00, {}, 0x36}},
        {"checksum mismatch keeps the frame",
         {0xAA, 0x00, 0x20, 0x00, 0x37},
         "FCS mismatch, expected 0X36, got 0X37",
         {0x20, 0x00, {}, 0x37}},
        {"checksum mismatch, zero received",
         {0xAA, 0x00, 0x20, 0x00, 0x00},
         "FCS mismatch, expected 0X36, got 0X0",
         {0x20, 0x00, {}, 0x00}},
        {"wrong start byte", {0x55, 0x00, 0x20, 0x00, 0x36}, "Invalid SOF byte, expected 0xAA, got 0X55", {}},
        {"wrong start byte, one digit", {0x05, 0x00, 0x20, 0x00, 0x36}, "Invalid SOF byte, expected 0xAA, got 0X5", {}},
        {"start byte zero", {0x00, 0x00, 0x20, 0x00, 0x36}, "Invalid SOF byte, expected 0xAA, got 0X0", {}},
        {"start byte checked before length",
         {0x55, 0x02, 0x20, 0x00, 0x36},
         "Invalid SOF byte, expected 0xAA, got 0X55",
         {}},
        {"length byte too large", {0xAA, 0x02, 0x20, 0x00, 0x36}, "Invalid payload length", {}},
        {"trailing byte", {0xAA, 0x00, 0x20, 0x00, 0x36, 0x00}, "Invalid payload length", {}},
        {"length checked before checksum", {0xAA, 0x01, 0x20, 0x00, 0x00, 0x00, 0x00}, "Invalid payload length", {}},
        {"four bytes", {0xAA, 0x00, 0x20, 0x00}, "Incomplete frame, must be at least 5 bytes", {}},
        {"nothing", {}, "Incomplete frame, must be at least 5 bytes", {}},
        {"short garbage", {0x55, 0x00, 0x20}, "Incomplete frame, must be at least 5 bytes", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result<Frame> r = fromBytes(c.wire);
        if (c.error) {
            ASSERT_TRUE(r.err);
            EXPECT_EQ(r.err.text(), *c.error);
        } else {
            EXPECT_TRUE(r.ok()) << r.err.text();
        }
        // The value is compared in both branches, so error cases also fix which frame, if any,
        // comes back with the error.
        EXPECT_EQ(r.value, c.frame) << frameText(r.value);
    }
}

// fromBytes keeps the received FCS, so the expected frame gets the computed checksum in place of
// the 0 it was built with. Group 0x85 and code 0xFF show that unnamed values pass through
// unchanged.
TEST(FrameDecoding, RoundTripKeepsEveryField) {
    for (const Frame& fr : {Frame{0x2B, 0x03, {0x01, 0xAA, 0x00}, 0}, Frame{0x85, 0xFF, {}, 0}}) {
        auto r = fromBytes(fr.toBytes());
        ASSERT_TRUE(r.ok()) << r.err.text();
        Frame expected = fr;
        expected.Fcs = fr.checksum();
        EXPECT_EQ(r.value, expected);
    }
}

// validateResponse treats Data[0] as a status. A non-zero status becomes statusError of that code
// whatever the length. Only with status 0, or empty data, does it compare the data size against
// minLen and report MALFORMED_COMMAND when the data is too short.
TEST(ValidateResponse, StatusFirstThenLength) {
    struct Case {
        const char* name;
        Bytes data;
        std::uint8_t minLen;
        std::optional<std::string> error;  // nothing: no error
    };
    Bytes eight(8, 0x00);
    Bytes twelve(12, 0x07);
    twelve[0] = 0x00;
    // Data of 256 bytes reads as length 0, so even minLen 1 fails.
    Bytes wraps(256, 0x00);  // 256 data bytes count as 0 (the length byte's view)
    const std::vector<Case> cases = {
        {"no image", {0x98}, 8, "NO_IMAGE_AVAILABLE"},
        {"invalid image", {0x96, 1, 2, 3, 4, 5, 6, 7}, 8, "INVALID_IMAGE"},
        {"success but short", {0x00}, 8, "MALFORMED_COMMAND"},
        {"exactly long enough", eight, 8, std::nullopt},
        {"longer than needed", twelve, 8, std::nullopt},
        {"empty, nothing required", {}, 0, std::nullopt},
        {"empty, status required", {}, 1, "MALFORMED_COMMAND"},
        {"status only", {0x00}, 1, std::nullopt},
        {"unknown status", {0x05}, 0, ""},
        {"combined name", {0x4F}, 1, "FILETYPE_ERROR | UNEXPECTED_FILE_ERROR | END_OF_FILE_ERROR"},
        {"failure status wins over length", {0x94}, 200, "TIMEOUT"},
        {"length counted modulo 256", wraps, 1, "MALFORMED_COMMAND"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Frame fr{0x20, 0x02, c.data, 0};
        // An unknown status such as 0x05 still yields an error, only with empty text, which is why
        // that case expects "".
        Err err = fr.validateResponse(c.minLen);
        if (c.error) {
            EXPECT_TRUE(err) << "expected an error";
            EXPECT_EQ(err.text(), *c.error);
        } else {
            EXPECT_FALSE(err) << err.text();
        }
    }
}

// The signature is (group & 0x0F) << 8 | code. For example, 0x2B, 0x03 gives 0x0b03, so the
// request, answer and event forms of a command share one signature.
TEST(Signature, GroupNibbleAndCode) {
    struct Case {
        std::uint8_t group, code;
        std::uint16_t signature;
        const char* text;
    };
    const std::vector<Case> cases = {
        {0x21, 0x00, 0x0100, "0x0100"}, {0x41, 0x00, 0x0100, "0x0100"}, {0x81, 0x00, 0x0100, "0x0100"},
        {0x80, 0x08, 0x0008, "0x0008"}, {0x40, 0x08, 0x0008, "0x0008"}, {0x2B, 0x03, 0x0b03, "0x0b03"},
        {0x2A, 0x04, 0x0a04, "0x0a04"}, {0xFF, 0xFF, 0x0fff, "0x0fff"}, {0x00, 0x00, 0x0000, "0x0000"},
    };
    for (const auto& c : cases) {
        Frame fr{c.group, c.code, {}, 0};
        EXPECT_EQ(fr.signature(), c.signature) << int(c.group) << "/" << int(c.code);
        EXPECT_EQ(signatureText(fr.signature()), c.text);
    }
    // signatureText prints four lowercase hex digits with a "0x" prefix, unlike the uppercase
    // error texts.
    EXPECT_EQ(signatureText(0xABCD), "0xabcd");
}

// frameText prints group, code, each data byte and Fcs in decimal, separated by spaces, with the
// data in brackets.
TEST(FrameText, DecimalFieldsAndBracketedData) {
    EXPECT_EQ(frameText({0x21, 0x00, {}, 0}), "{33 0 [] 0}");
    EXPECT_EQ(frameText({0x40, 0x08, {0x00}, 0}), "{64 8 [0] 0}");
    EXPECT_EQ(frameText({0x80, 0x08, {0x00}, 0xCD}), "{128 8 [0] 205}");
    EXPECT_EQ(frameText({0x22, 0x01, {5, 0, 255}, 7}), "{34 1 [5 0 255] 7}");
}

// The tables' own properties: every key once, names where the protocol has
// them, and each functional group's codes numbered from 0 without a gap.
TEST(Vocabulary, TablesHaveEachKeyOnceAndNoGaps) {
    // The table sizes are fixed here, so adding or removing an entry must change these counts.
    EXPECT_EQ(frameTypes().size(), 77u);
    EXPECT_EQ(statuses().size(), 47u);
    std::map<std::uint8_t, std::set<std::uint8_t>> codesByGroup;
    std::set<std::uint16_t> signatures;
    for (const auto& t : frameTypes()) {
        SCOPED_TRACE(signatureText(t.signature));
        EXPECT_TRUE(signatures.insert(t.signature).second) << "listed twice";
        EXPECT_STRNE(t.name, "");
        EXPECT_EQ(frameTypeName(t.signature), t.name);
        // The high byte of a signature is the functional group and the low byte is the code within
        // it.
        codesByGroup[static_cast<std::uint8_t>(t.signature >> 8)].insert(static_cast<std::uint8_t>(t.signature));
    }
    for (const auto& [group, codes] : codesByGroup) {
        EXPECT_LE(group, 0x0B);
        EXPECT_NE(group, 0x09) << "the Varizid group has no names";
        // The set is sorted and unique, so the largest code plus one equals the count only if the
        // codes run 0..n-1 with no gap.
        EXPECT_EQ(*codes.rbegin() + 1u, codes.size()) << "a gap in group " << int(group);
    }
    // Groups 0..0x0B are twelve values; without 0x09 that leaves eleven, so every other group must
    // have names.
    EXPECT_EQ(codesByGroup.size(), 11u);
    std::set<std::uint8_t> codes;
    std::set<std::string> names;
    for (const auto& st : statuses()) {
        SCOPED_TRACE(int(st.code));
        EXPECT_TRUE(codes.insert(st.code).second) << "listed twice";
        EXPECT_TRUE(names.insert(st.name).second) << "name used twice: " << st.name;
        EXPECT_EQ(statusName(st.code), st.name);
    }
    // Every byte value missing from the table must give an empty name, which is what the response
    // check's text then carries.
    for (unsigned code = 0; code < 256; ++code) {
        if (!codes.count(static_cast<std::uint8_t>(code))) {
            EXPECT_EQ(statusName(static_cast<std::uint8_t>(code)), "") << code;
        }
    }
}

// The names the protocol gives as examples, and those other code compares.
TEST(Vocabulary, NamesGivenAsExamples) {
    // Names are compared exactly, spelling included, because other code compares against them.
    const std::vector<std::pair<std::uint16_t, std::string>> types = {
        {sig::SocDfuResult, "SoC DFU result"},
        {sig::SocBootloaderStart, "SoC Booloader start"},  // spelt so on the wire's logs
        {sig::SocDfuStart, "SoC DFU start"},
        {sig::NetworkInfo, "Network info"},
        {0x0604, "On/Off event"},  // three signatures share one name
        {0x0605, "On/Off event"},
        {0x0606, "On/Off event"},
        {sig::VarizidConfig, ""},  // sent, but not named
        {0x000b, ""},
        {0x0c00, ""},
        {0xffff, ""},
    };
    for (const auto& [signature, name] : types) EXPECT_EQ(frameTypeName(signature), name) << signatureText(signature);
    const std::vector<std::pair<std::uint8_t, std::string>> names = {
        {status::Success, "Success"},  // the one mixed-case name
        {status::MalformedCommand, "MALFORMED_COMMAND"},
        {status::Timeout, "TIMEOUT"},
        {status::InvalidImage, "INVALID_IMAGE"},
        {status::NoImageAvailable, "NO_IMAGE_AVAILABLE"},
        {0x4F, "FILETYPE_ERROR | UNEXPECTED_FILE_ERROR | END_OF_FILE_ERROR"},  // one combined name
        {0x05, ""},
    };
    for (const auto& [code, name] : names) EXPECT_EQ(statusName(code), name) << int(code);
}

// An error's truth comes from the code, not from its text: an unknown status gives an error whose
// text is empty.
TEST(Vocabulary, StatusErrorCarriesTheName) {
    Err timeout = statusError(status::Timeout);
    EXPECT_TRUE(timeout);
    EXPECT_EQ(timeout.text(), "TIMEOUT");
    EXPECT_EQ(statusError(status::NoImageAvailable).text(), "NO_IMAGE_AVAILABLE");
    EXPECT_EQ(statusError(status::InvalidImage).text(), "INVALID_IMAGE");
    Err unknown = statusError(0x05);  // not in the table: still an error
    EXPECT_TRUE(unknown);
    EXPECT_EQ(unknown.text(), "");
}

}  // namespace
}  // namespace mp::ncp
