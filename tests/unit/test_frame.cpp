// The frame codec and the protocol vocabulary: encodings, decode errors with
// their exact texts, the response check, signatures and the two name tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ncp/frame.h"
#include "ncp/vocabulary.h"

namespace mp::ncp {
namespace {

using B = Bytes;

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
        SCOPED_TRACE(frameText(c.frame));
        EXPECT_EQ(c.frame.toBytes(), c.wire);
        EXPECT_EQ(c.frame.checksum(), c.wire.back());
    }
}

TEST(FrameEncoding, FcsIsComputedAfreshAndFieldLeftAlone) {
    Frame fr{0x20, 0x00, {}, 0x99};
    EXPECT_EQ(fr.toBytes(), (B{0xAA, 0x00, 0x20, 0x00, 0x36}));
    EXPECT_EQ(fr.Fcs, 0x99);
}

TEST(FrameEncoding, LongestFrameSumsToZero) {
    Frame fr{0x2A, 0x04, Bytes(255, 0xFF), 0};
    const Bytes wire = fr.toBytes();
    ASSERT_EQ(wire.size(), 260u);
    EXPECT_EQ(wire[1], 0xFF);
    unsigned sum = 0;
    for (auto b : wire) sum += b;
    EXPECT_EQ(sum % 256, 0u);
    auto back = fromBytes(wire);
    ASSERT_TRUE(back.ok()) << back.err.text();
    EXPECT_EQ(back.value.Data, fr.Data);
}

TEST(FrameDecoding, CasesInCheckOrder) {
    struct Case {
        const char* name;
        Bytes wire;
        std::optional<std::string> error;  // nothing: decodes cleanly
        Frame frame;                       // what comes back with it
    };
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
        EXPECT_EQ(r.value, c.frame) << frameText(r.value);
    }
}

TEST(FrameDecoding, RoundTripKeepsEveryField) {
    for (const Frame& fr : {Frame{0x2B, 0x03, {0x01, 0xAA, 0x00}, 0}, Frame{0x85, 0xFF, {}, 0}}) {
        auto r = fromBytes(fr.toBytes());
        ASSERT_TRUE(r.ok()) << r.err.text();
        Frame expected = fr;
        expected.Fcs = fr.checksum();
        EXPECT_EQ(r.value, expected);
    }
}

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
        Err err = fr.validateResponse(c.minLen);
        if (c.error) {
            EXPECT_TRUE(err) << "expected an error";
            EXPECT_EQ(err.text(), *c.error);
        } else {
            EXPECT_FALSE(err) << err.text();
        }
    }
}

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
    EXPECT_EQ(signatureText(0xABCD), "0xabcd");
}

TEST(FrameText, DecimalFieldsAndBracketedData) {
    EXPECT_EQ(frameText({0x21, 0x00, {}, 0}), "{33 0 [] 0}");
    EXPECT_EQ(frameText({0x40, 0x08, {0x00}, 0}), "{64 8 [0] 0}");
    EXPECT_EQ(frameText({0x80, 0x08, {0x00}, 0xCD}), "{128 8 [0] 205}");
    EXPECT_EQ(frameText({0x22, 0x01, {5, 0, 255}, 7}), "{34 1 [5 0 255] 7}");
}

// Both tables, entry for entry, as the protocol defines them.
const std::vector<std::pair<std::uint16_t, std::string>> kFrameTypes = {
    {0x0000, "SoC ping"},
    {0x0001, "SoC reset"},
    {0x0002, "SoC version"},
    {0x0003, "SoC set time"},
    {0x0004, "SoC factory new"},
    {0x0005, "SoC booted"},
    {0x0006, "SoC Booloader start"},
    {0x0007, "SoC DFU start"},
    {0x0008, "SoC DFU result"},
    {0x0009, "SoC Main start"},
    {0x000a, "SoC Bootloader ready"},
    {0x0100, "Network info"},
    {0x0101, "Network form"},
    {0x0102, "Network open"},
    {0x0103, "Network close"},
    {0x0104, "Network set channel"},
    {0x0105, "Network new device"},
    {0x0106, "Network closed"},
    {0x0107, "Network list ready"},
    {0x0200, "Device info"},
    {0x0201, "Endpoint info"},
    {0x0202, "Device remove"},
    {0x0203, "Device bind"},
    {0x0204, "Device ping"},
    {0x0205, "Device leave"},
    {0x0300, "Basic info"},
    {0x0301, "Basic reset"},
    {0x0400, "Identify info"},
    {0x0500, "Door lock basic"},
    {0x0501, "Door lock info"},
    {0x0502, "Door lock settings"},
    {0x0503, "Door lock security"},
    {0x0504, "Door lock alarms"},
    {0x0505, "Door lock set"},
    {0x0506, "Usercode set"},
    {0x0507, "Usercode get"},
    {0x0508, "Usercode clear"},
    {0x0509, "Usercode clear all"},
    {0x050a, "Door lock event"},
    {0x050b, "Usercode event"},
    {0x0600, "On/Off info"},
    {0x0601, "Set ON"},
    {0x0602, "Set OFF"},
    {0x0603, "On/Off Toggle"},
    {0x0604, "On/Off event"},
    {0x0605, "On/Off event"},
    {0x0606, "On/Off event"},
    {0x0700, "Level ctrl info"},
    {0x0701, "Move to level"},
    {0x0702, "Level ctrl move"},
    {0x0703, "Level ctrl stop"},
    {0x0704, "Level ctrl event"},
    {0x0800, "Thermostat info"},
    {0x0801, "Thermostat settings"},
    {0x0802, "Thermostat schedule"},
    {0x0803, "Thermostat setpoint"},
    {0x0804, "Thermostat AC info"},
    {0x0805, "Setpoint set"},
    {0x0806, "Setpoint get"},
    {0x0807, "Mode set (thr)"},
    {0x0808, "Mode get (thr)"},
    {0x0809, "State get (thr)"},
    {0x080a, "Thermostat event"},
    {0x0a00, "Color info"},
    {0x0a01, "Color enhanced"},
    {0x0a02, "Color primaries"},
    {0x0a03, "Color add primary"},
    {0x0a04, "Color point set"},
    {0x0a05, "Move to color"},
    {0x0a06, "Color event"},
    {0x0b00, "Groups info"},
    {0x0b01, "Add group"},
    {0x0b02, "View group"},
    {0x0b03, "Get group"},
    {0x0b04, "Remove group"},
    {0x0b05, "Remove all groups"},
    {0x0b06, "Add group identifying"},
};

const std::vector<std::pair<std::uint8_t, std::string>> kStatuses = {
    {0x00, "Success"},
    {0x01, "FAILURE"},
    {0x7D, "ENDPOINT_NOT_FOUND"},
    {0x7E, "NOT_AUTHORIZED"},
    {0x7F, "RESERVED_FIELD_NOT_ZERO"},
    {0x80, "MALFORMED_COMMAND"},
    {0x81, "UNSUP_CLUSTER_COMMAND"},
    {0x82, "UNSUP_GENERAL_COMMAND"},
    {0x83, "UNSUP_MANUF_CLUSTER_COMMAND"},
    {0x84, "UNSUP_MANUF_GENERAL_COMMAND"},
    {0x85, "INVALID_FIELD"},
    {0x86, "UNSUPPORTED_ATTRIBUTE"},
    {0x87, "INVALID_VALUE"},
    {0x88, "READ_ONLY"},
    {0x89, "INSUFFICIENT_SPACE"},
    {0x8A, "DUPLICATE_EXISTS"},
    {0x8B, "NOT_FOUND"},
    {0x8C, "UNREPORTABLE_ATTRIBUTE"},
    {0x8D, "INVALID_DATA_TYPE"},
    {0x8E, "INVALID_SELECTOR"},
    {0x8F, "WRITE_ONLY"},
    {0x90, "INCONSISTENT_STARTUP_STATE"},
    {0x91, "OUT_OF_BAND"},
    {0x92, "INCONSISTENT"},
    {0x93, "ACTION_DENIED"},
    {0x94, "TIMEOUT"},
    {0x95, "ABORT"},
    {0x96, "INVALID_IMAGE"},
    {0x97, "WAIT_FOR_DATA"},
    {0x98, "NO_IMAGE_AVAILABLE"},
    {0x99, "REQUIRE_MORE_IMAGE"},
    {0x9A, "NOTIFICATION_PENDING"},
    {0xC0, "HARDWARE_FAILURE"},
    {0xC1, "SOFTWARE_FAILURE"},
    {0xC2, "CALIBRATION_ERROR"},
    {0xC3, "UNSUPPORTED_CLUSTER"},
    {0x21, "NO_FRAME_HEADER"},
    {0x22, "NO_PACKET_NUMBER_ERROR"},
    {0x23, "CHECKSUM_LOW_BYTE_ERROR"},
    {0x24, "CHECKSUM_HIGH_BYTE_ERROR"},
    {0x25, "PACKET_SEQUENCE_ERROR"},
    {0x27, "DUPLICATE_PACKET_ERROR"},
    {0x41, "FILE_VERSION_ERROR"},
    {0x43, "FILE_CHECKSUM_ERROR"},
    {0x44, "UNKNOWN_TAG_ERROR"},
    {0x4F, "FILETYPE_ERROR | UNEXPECTED_FILE_ERROR | END_OF_FILE_ERROR"},
    {0x50, "KEY_ERROR"},
};

TEST(Vocabulary, FrameTypeTableIsComplete) {
    EXPECT_EQ(frameTypeTableSize(), 77u);
    ASSERT_EQ(kFrameTypes.size(), 77u);
    for (const auto& [sig, name] : kFrameTypes) EXPECT_EQ(frameTypeName(sig), name) << signatureText(sig);
}

TEST(Vocabulary, StatusTableIsComplete) {
    EXPECT_EQ(statusTableSize(), 47u);
    ASSERT_EQ(kStatuses.size(), 47u);
    for (const auto& [code, name] : kStatuses) EXPECT_EQ(statusName(code), name) << int(code);
    EXPECT_EQ(statusName(0x00), "Success");
    EXPECT_EQ(statusName(0x4F), "FILETYPE_ERROR | UNEXPECTED_FILE_ERROR | END_OF_FILE_ERROR");
}

TEST(Vocabulary, UnknownEntriesHaveTheEmptyName) {
    for (std::uint16_t sig : {0x0900, 0x000b, 0x0108, 0x0c00, 0x0f00, 0xffff}) EXPECT_EQ(frameTypeName(sig), "") << sig;
    // Every code outside the table, not only a few samples.
    std::size_t named = 0;
    for (unsigned code = 0; code < 256; ++code) {
        bool inTable = false;
        for (const auto& s : kStatuses) inTable = inTable || s.first == code;
        if (inTable) {
            ++named;
        } else {
            EXPECT_EQ(statusName(static_cast<std::uint8_t>(code)), "") << code;
        }
    }
    EXPECT_EQ(named, 47u);
}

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
