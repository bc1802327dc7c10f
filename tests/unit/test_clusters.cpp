// Cluster records: the shared attribute-set exchange (frames, timeouts,
// minimum lengths, warning lines) over every set of every cluster, then each
// cluster's flag tables and value layouts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "ncp/clusters/cluster.h"
#include "support/captured_log.h"
#include "support/scripted_requester.h"

namespace mp::ncp {
namespace {

using mp::test::CapturedLog;
using mp::test::ScriptedRequester;
using Names = std::vector<std::string>;

// Device address put into every request. Requests carry it low byte first: the expected request
// data starts 0x34, 0x12, then the endpoint.
constexpr std::uint16_t kUdid = 0x1234;
// Endpoint byte. It follows the two address bytes in every request's data.
constexpr std::uint8_t kEp = 1;

// n response data bytes, status 0, with `values` from `offset` on.
Bytes data(std::size_t n, std::size_t offset = 0, const Bytes& values = {}) {
    // The buffer starts all zero, so byte 0 (the status) reads as success unless `values`
    // overwrites it at offset 0. Example: data(4, 1, {7, 8}) gives {0, 7, 8, 0}.
    Bytes b(n, 0);
    // Values that would land at or past `n` are dropped; the buffer never grows. For example
    // data(3, 2, {5, 6}) gives {0, 0, 5}.
    for (std::size_t i = 0; i < values.size() && offset + i < n; ++i) b[offset + i] = values[i];
    return b;
}

// Fixed-width text field. Strings longer than `width` are cut off; shorter ones are padded with
// NULs. "Kitchen" in 16 bytes is 7 letters and 9 zeros.
Bytes textField(const std::string& s, std::size_t width) {
    Bytes b(width, 0);
    for (std::size_t i = 0; i < s.size() && i < width; ++i) b[i] = static_cast<std::uint8_t>(s[i]);
    return b;
}

// Copies the capability set in its own iteration order. The expected name lists in this file are
// written sorted, and the Color JSON case shows the set comes out sorted.
Names names(const Capabilities& set) { return Names(set.begin(), set.end()); }

// Builds the key the scripted requester answers on: the group's low nibble goes in bits 8 to 11
// and the code in the low byte. Group 0x23 code 0 gives 0x0300; group 0x2B code 3 gives 0x0B03.
// The group's high nibble is dropped.
std::uint16_t sig(std::uint8_t group, std::uint8_t code) {
    return static_cast<std::uint16_t>(((group & 0x0F) << 8) | code);
}

// ---------------------------------------------------------------------------
// The common pattern over every attribute set.

struct SetRow {
    // Group byte the request frame must carry for this set.
    std::uint8_t group;
    std::uint8_t code;
    // Time-out in seconds the request is expected to be sent with.
    std::uint8_t timeout;
    // Shortest response that decodes, counting the status byte at offset 0. Responses are built
    // from this so that the exact boundary is exercised.
    std::uint8_t minLength;
    const char* reject;  // nullptr: a rejected response logs no line of its own
    // Line the cluster constructor logs, with the error, whenever this set fails for any reason.
    const char* fail;
    bool exact = false;  // the response length must match its count exactly
};

// One cluster's constructor plus its attribute sets, listed in the order the constructor requests
// them.
struct ClusterRow {
    const char* name;
    std::function<bool(Requester&)> make;  // true when a record came back
    // Order matters: the tests compare the i-th sent request with the i-th entry.
    std::vector<SetRow> sets;
};

// Built once as a function-local static and shared by both table-driven tests below.
const std::vector<ClusterRow>& clusterRows() {
    static const std::vector<ClusterRow> rows = {
        {"Basic",
         [](Requester& r) { return newBasic(r, kUdid, kEp).has_value(); },
         {{0x23, 0, 10, 124, nullptr, "Failed to discover Basic attributes"}}},
        {"Identify",
         [](Requester& r) { return newIdentify(r, kUdid, kEp).has_value(); },
         {{0x24, 0, 3, 3, nullptr, "Failed to discover Identify attribute"}}},
        {"OnOff",
         [](Requester& r) { return newOnOff(r, kUdid, kEp).has_value(); },
         {{0x26, 0, 10, 9, "Failed to discover device onOff attributes",
           "Failed to discover light onoff attribute set"}}},
        {"LevelControl",
         [](Requester& r) { return newLevelControl(r, kUdid, kEp).has_value(); },
         {{0x27, 0, 10, 24, "Failed to discover level control attributes",
           "Failed to discover Level Control attribute set"}}},
        {"Group",
         [](Requester& r) { return newGroup(r, kUdid, kEp).has_value(); },
         {{0x2B, 0, 10, 2, nullptr, "Failed to discover Group attributes"},
          {0x2B, 3, 10, 3, "Failed to get group", "Failed get the member groups", true}}},
        {"Color",
         [](Requester& r) { return newColor(r, kUdid, kEp).has_value(); },
         {{0x2A, 0, 10, 14, nullptr, "Failed to discover Color Control Info attribute set"},
          {0x2A, 1, 10, 24, nullptr, "Failed to discover Color Control Enhanced attribute set"},
          {0x2A, 2, 10, 19, "Failed to discover color control info attributes",
           "Failed to discover Color Control Primaries Information attribute set"},
          {0x2A, 3, 10, 18, "Failed to discover color control info attributes",
           "Failed to discover Color Control Add prim attribute set"},
          {0x2A, 4, 10, 22, "Failed to discover color control info attributes",
           "Failed to discover Color Control point settings attribute set"}}},
        {"DoorLock",
         [](Requester& r) { return newDoorLock(r, kUdid, kEp).has_value(); },
         {{0x25, 0, 10, 16, "Failed to discover door lock basic attributes",
           "Failed to discover Door Lock basic attribute set"},
          {0x25, 1, 10, 18, "Failed to discover door lock info attributes",
           "Failed to discover Door Lock info attribute set"},
          {0x25, 2, 10, 22, "Failed to discover door lock settings attributes",
           "Failed to discover Door Lock settings attribute set"},
          {0x25, 3, 10, 7, "Failed to discover door lock security attributes",
           "Failed to discover Door Lock security attribute set"},
          {0x25, 4, 10, 19, "Failed to discover door lock alarms attributes",
           "Failed to discover Door Lock alarms attribute set"}}},
        {"Varizid",
         [](Requester& r) { return newVarizid(r, kUdid, kEp, true).has_value(); },
         {{0x29, 0, 10, 8, "Failed to discover doorman configuration attributes",
           "Failed to discover Varizid configuration attribute set"}}},
        {"Thermostat",
         [](Requester& r) { return newThermostat(r, kUdid, kEp).has_value(); },
         {{0x28, 0, 10, 19, "Failed to discover thermostat info attributes",
           "Failed to discover Thermostat info attribute set"},
          {0x28, 1, 10, 26, "Failed to discover thermostat settings attributes",
           "Failed to discover Thermostat settings attribute set"},
          {0x28, 2, 10, 12, "Failed to discover thermostat schedule attributes",
           "Failed to discover Thermostat schedule attribute set"},
          {0x28, 3, 10, 10, "Failed to discover thermostat setpoint attributes",
           "Failed to discover Thermostat setpoint attribute set"},
          {0x28, 4, 10, 15, "Failed to discover thermostat AC information attributes",
           "Failed to discover Thermostat acinfo attribute set"}}},
    };
    return rows;
}

// Every set answered with exactly its minimum (or `extra` bytes more) decodes,
// and the requests go out in the table's order with their bytes and timeouts.
TEST(AttributeSets, MinimumLengthResponsesDecodeInOrder) {
    // 0 checks the exact minimum; 7 checks that longer responses still decode. Sets marked `exact`
    // always get their minimum, because their length must match the count they carry. For Group
    // membership that is 3 bytes: status, capacity and a count of 0.
    for (std::size_t extra : {0u, 7u}) {
        for (const auto& row : clusterRows()) {
            SCOPED_TRACE(std::string(row.name) + " extra " + std::to_string(extra));
            // A fresh requester per case, so `sent` holds only this construction's requests.
            ScriptedRequester chip;
            for (const auto& set : row.sets)
                chip.answer(sig(set.group, set.code), data(set.minLength + (set.exact ? 0 : extra)));
            // Created before the constructor runs, so it collects whatever is logged during
            // discovery. A clean decode must log no WARN line.
            CapturedLog logs;
            EXPECT_TRUE(row.make(chip));
            EXPECT_TRUE(logs.messages("WARN").empty());
            // ASSERT rather than EXPECT, so the loop below never indexes past `sent`.
            ASSERT_EQ(chip.sent.size(), row.sets.size());
            for (std::size_t i = 0; i < row.sets.size(); ++i) {
                const auto& sent = chip.sent[i];
                EXPECT_EQ(sent.frame.Group, row.sets[i].group);
                EXPECT_EQ(sent.frame.Code, row.sets[i].code);
                EXPECT_EQ(sent.timeoutSeconds, row.sets[i].timeout);
                // Request data is the address low byte first, then the endpoint.
                Bytes expected{0x34, 0x12, 0x01};
                if (row.sets[i].exact) expected.push_back(0x00);  // membership request: no listed groups
                EXPECT_EQ(sent.frame.Data, expected);
            }
        }
    }
}

// The first two faults are responses that arrive and are refused. The last two are requests that
// never get a response.
enum class Fault { OneByteShort, FailureStatus, Timeout, WriteError };

// Set k fails: the set's own line where it has one (rejected responses only),
// then the constructor's line, both with the error; no later set is asked;
// no record.
TEST(AttributeSets, FirstFailingSetEndsTheDiscovery) {
    // One way set k can fail, the error text expected in the log's "error" field, and whether a
    // set's own reject line may appear.
    struct FaultCase {
        Fault fault;
        const char* error;
        bool rejected;  // the response came and was refused
    };
    // The write-error text is handed to the requester verbatim and is expected back unchanged in
    // the log.
    const FaultCase faults[] = {
        {Fault::OneByteShort, "MALFORMED_COMMAND", true},
        {Fault::FailureStatus, "UNSUPPORTED_ATTRIBUTE", true},
        {Fault::Timeout, "TIMEOUT", false},
        {Fault::WriteError, "write /dev/ttyUSB0: input/output error", false},
    };
    // Every cluster, times every set position, times every fault. Sets before k succeed, set k
    // fails, and sets after k are still scripted so that any request sent for them would show up
    // in `sent`.
    for (const auto& row : clusterRows()) {
        for (std::size_t k = 0; k < row.sets.size(); ++k) {
            for (const auto& fc : faults) {
                SCOPED_TRACE(std::string(row.name) + " set " + std::to_string(k) + " " + fc.error);
                ScriptedRequester chip;
                for (std::size_t i = 0; i < row.sets.size(); ++i) {
                    const auto& set = row.sets[i];
                    const auto signature = sig(set.group, set.code);
                    // Every set other than k gets exactly its minimum length, so the only failure
                    // is the one at k.
                    if (i != k) {
                        chip.answer(signature, data(set.minLength));
                        continue;
                    }
                    switch (fc.fault) {
                        case Fault::OneByteShort:
                            // One byte under the minimum. Every minLength in the table is at least
                            // 2, so this never wraps.
                            chip.answer(signature, data(set.minLength - 1u));
                            break;
                        // A failure status wins whatever the length.
                        case Fault::FailureStatus:
                            // Three bytes over the minimum, with a non-zero status byte at offset
                            // 0. This shows that a refusal on status does not depend on the length
                            // check.
                            chip.answer(signature, data(set.minLength + 3u, 0, {0x86}));
                            break;
                        case Fault::Timeout:
                            break;  // nothing scripted: TIMEOUT
                        case Fault::WriteError:
                            // Makes the send itself fail with the given text instead of returning
                            // a response.
                            chip.fail(signature, fc.error);
                            break;
                    }
                }
                // Created after the scripting, so only lines from the constructor are captured.
                CapturedLog logs;
                EXPECT_FALSE(row.make(chip));
                // The k sets before the failing one, plus the failing one.
                EXPECT_EQ(chip.sent.size(), k + 1) << "sets after the failing one are not requested";

                std::vector<std::string> expected;
                // A set's own line appears only when a response actually came back and the set has
                // such a line. Timeouts and write errors log only the constructor's line.
                if (fc.rejected && row.sets[k].reject) expected.push_back(row.sets[k].reject);
                expected.push_back(row.sets[k].fail);
                auto lines = logs.parsed();
                // ASSERT so that the index into `expected` below stays in range.
                ASSERT_EQ(lines.size(), expected.size());
                for (std::size_t i = 0; i < lines.size(); ++i) {
                    EXPECT_EQ(lines[i].level, "WARN");
                    EXPECT_EQ(lines[i].message, expected[i]);
                    // Both lines carry the same error text. The two checks below pin each line to
                    // exactly the error and service fields.
                    EXPECT_EQ(lines[i].fields.at("error"), fc.error);
                    EXPECT_EQ(lines[i].fields.at("service"), "ncp");
                    EXPECT_EQ(lines[i].fields.size(), 2u);
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Basic and Identify.

Bytes basicResponse(std::size_t n) {
    // Status 0; then flag bytes 0x34, 0x12, read little-endian as 0x1234; then four one-byte
    // versions 3 to 6 at offsets 3 to 6.
    Bytes b = data(n, 0, {0x00, 0x34, 0x12, 3, 4, 5, 6});
    // Overwrites bytes in place without resizing. The last field ends at 108 + 16 = 124, which is
    // never more than n because n is at least 124.
    auto put = [&](std::size_t at, const Bytes& v) {
        std::copy(v.begin(), v.end(), b.begin() + static_cast<long>(at));
    };
    // Copied raw rather than through textField, so the name has spaces on both sides of it inside
    // the NUL padding and trimming is exercised at both ends.
    Bytes manufacturer(32, 0);
    const std::string spaced = "  Acme  ";
    std::copy(spaced.begin(), spaced.end(), manufacturer.begin());
    put(7, manufacturer);
    put(39, textField("Lamp 2000", 32));
    put(71, textField("20191019", 16));
    // Offsets follow the layout: 7 + 32 = 39 for the model, 39 + 32 = 71 for the date, 71 + 16 =
    // 87 for the power source, then the location at 88.
    b[87] = 0x04;
    put(88, textField("Kitchen", 16));
    b[104] = 0x11;
    // 0x02 rather than 1, so deviceEnabled must come out true for any non-zero byte.
    b[105] = 0x02;
    b[106] = 0x0F;
    b[107] = 0x03;
    // Trailing space, which swBuildID must lose. The field ends at 108 + 16 = 124, the set's
    // minimum length.
    put(108, textField("1.2.3 ", 16));
    // Bytes past the minimum are filled with 'Z'. None of them may reach swBuildID or any other
    // field.
    for (std::size_t i = 124; i < n; ++i) b[i] = 'Z';
    return b;
}

TEST(Basic, DecodesTheWholeTable) {
    // 124 is exactly the minimum length; 130 adds six trailing bytes that must be ignored.
    for (std::size_t n : {124u, 130u}) {  // bytes after 123 are ignored
        SCOPED_TRACE(n);
        ScriptedRequester chip;
        // sig(0x23, 0): Basic's only set.
        chip.answer(0x0300, basicResponse(n));
        auto b = newBasic(chip, kUdid, kEp);
        ASSERT_TRUE(b);
        // Compares the whole encoded frame from toBytes, not only the data. The data part is
        // address low byte first, then endpoint.
        EXPECT_EQ(chip.sent[0].frame.toBytes(), (Bytes{0xAA, 0x03, 0x23, 0x00, 0x34, 0x12, 0x01, 0xE9}));
        EXPECT_EQ(b->udid, kUdid);
        EXPECT_EQ(b->endpoint, kEp);
        // Taken from response bytes 1 and 2 (0x34, 0x12), little-endian.
        EXPECT_EQ(b->clusterFlags, 0x1234);
        EXPECT_EQ(b->zclVersion, 3);
        EXPECT_EQ(b->applicationVersion, 4);
        EXPECT_EQ(b->stackVersion, 5);
        EXPECT_EQ(b->hwVersion, 6);
        EXPECT_EQ(b->manufacturerName, "Acme");
        EXPECT_EQ(b->modelIdentifier, "Lamp 2000");
        EXPECT_EQ(b->dateCode, "20191019");
        EXPECT_EQ(b->powerSource, 4);
        EXPECT_EQ(b->locationDescription, "Kitchen");
        EXPECT_EQ(b->physicalEnvironment, 0x11);
        EXPECT_TRUE(b->deviceEnabled);
        EXPECT_EQ(b->alarmMask, 0x0F);
        EXPECT_EQ(b->disableLocalConfig, 3);
        EXPECT_EQ(b->swBuildID, "1.2.3");
    }
}

// Each name is placed at offset 7 in an otherwise zero 124-byte response. Only manufacturerName
// should change.
TEST(Basic, NameFieldTrimming) {
    using namespace std::string_literals;
    struct Case {
        std::string field;  // up to 32 bytes, NUL-padded
        std::string name;
    };
    // The "Acme \0 " case shows the rule: NUL padding is removed first, then the surrounding
    // spaces. A NUL followed by a space inside the text survives, giving "Acme \0".
    const Case cases[] = {
        {"Acme", "Acme"},
        {"  Acme  ", "Acme"},
        {"", ""},
        {"Acme \0 "s, "Acme \0"s},
        {std::string(32, 'x'), std::string(32, 'x')},  // full width, nothing to trim
    };
    for (const auto& c : cases) {
        ScriptedRequester chip;
        // All-zero response of the minimum length, so every other field decodes empty or zero.
        Bytes b = data(124);
        Bytes field = textField(c.field, 32);
        std::copy(field.begin(), field.end(), b.begin() + 7);
        chip.answer(0x0300, b);
        auto rec = newBasic(chip, kUdid, kEp);
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->manufacturerName, c.name);
        // A full 32-byte name ends exactly at byte 39, so it must not spill into the model
        // identifier.
        EXPECT_EQ(rec->modelIdentifier, "") << "the next field starts at byte 39";
    }
}

// Three bytes: status, then identifyTime as a little-endian u16 (0x0A, 0x00 = 10).
TEST(Identify, ReadsIdentifyTime) {
    ScriptedRequester chip;
    chip.answer(0x0400, {0x00, 0x0A, 0x00});
    auto id = newIdentify(chip, kUdid, kEp);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->identifyTime, 10);
    // Identify is the only set in the table sent with a 3-second time-out; all the others use 10.
    EXPECT_EQ(chip.sent[0].timeoutSeconds, 3);
}

// ---------------------------------------------------------------------------
// On/Off and Level Control.

TEST(OnOff, DecodesFlagsAndValues) {
    ScriptedRequester chip;
    // Layout: status, one flags byte (0x0F, bits 0 to 3), OnOffState, GlobalSceneCtrl, OnTime u16
    // (10), OffWaitTime u16 (0x0014 = 20), StartUpOnOff u8.
    chip.answer(0x0600, {0x00, 0x0F, 0x01, 0x00, 0x0A, 0x00, 0x14, 0x00, 0xFF});
    auto rec = newOnOff(chip, kUdid, kEp);
    ASSERT_TRUE(rec);
    EXPECT_EQ(names(rec->capabilities), (Names{"GlobalSceneCtrl", "OffWaitTime", "OnOffState", "OnTime"}));
    EXPECT_TRUE(rec->onOff.OnOffState);
    EXPECT_FALSE(rec->onOff.GlobalSceneCtrl);
    EXPECT_EQ(rec->onOff.OnTime, 10);
    EXPECT_EQ(rec->onOff.OffWaitTime, 20);
    EXPECT_EQ(rec->onOff.StartUpOnOff, 255);
    EXPECT_TRUE(rec->HasCapability("OnTime"));
    // StartUpOnOff has no flag bit among bits 0 to 3, so it is never listed even though its value
    // decodes.
    EXPECT_FALSE(rec->HasCapability("StartUpOnOff"));
}

TEST(OnOff, UnnamedBitsAddNothingAndAnyNonZeroIsTrue) {
    ScriptedRequester chip;
    // Flags 0xF0 sets only bits 4 to 7, which name nothing. OnOffState byte 0x02 is read as true.
    chip.answer(0x0600, {0x00, 0xF0, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    auto rec = newOnOff(chip, kUdid, kEp);
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->capabilities.empty());
    EXPECT_TRUE(rec->onOff.OnOffState);
}

TEST(LevelControl, CapabilityFlags) {
    // Thirteen names, for flag bits 1 to 13.
    const Names all = {"CurrentFrequency",    "DefaultMoveRate",  "MaxFrequency",      "MaxLevel",
                       "MinFrequency",        "MinLevel",         "OffTransitionTime", "OnLevel",
                       "OnOffTransitionTime", "OnTransitionTime", "Options",           "RemainingTime",
                       "StartUpCurrentLevel"};
    struct Case {
        std::uint16_t flags;
        Names expected;
    };
    // 0x3FFE sets bits 1 to 13, giving all thirteen names. Bits 14 and 15 name nothing, so 0xFFFF
    // gives the same list and 0xC000 gives none. 0x0102 sets bits 1 and 8, giving RemainingTime
    // and OnLevel.
    const Case cases[] = {
        {0x0001, {}},  // CurrentLevel has no name: it is always there
        {0x3FFE, all}, {0xFFFF, all}, {0xC000, {}}, {0x0102, {"OnLevel", "RemainingTime"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        ScriptedRequester chip;
        // data(24, 1, ...) puts the 16-bit flags at bytes 1 and 2, low byte first.
        chip.answer(0x0700,
                    data(24, 1, {static_cast<std::uint8_t>(c.flags & 0xFF), static_cast<std::uint8_t>(c.flags >> 8)}));
        auto rec = newLevelControl(chip, kUdid, kEp);
        ASSERT_TRUE(rec);
        EXPECT_EQ(names(rec->capabilities), c.expected);
    }
}

TEST(LevelControl, DecodesEveryOffset) {
    ScriptedRequester chip;
    // Every byte is distinct, so reading from a wrong offset shows. Layout: status, flags u16,
    // CurrentLevel at 3, RemainingTime at 4 to 5, Min and Max levels at 6 and 7, three frequencies
    // at 8 to 13, OnOffTransitionTime at 14 to 15, OnLevel at 16, On and Off transition times at
    // 17 to 20, DefaultMoveRate at 21, Options at 22, StartUpCurrentLevel at 23.
    chip.answer(0x0700, {0x00, 0x00, 0x00, 0x80, 0x01, 0x02, 0x01, 0xFE, 0x03, 0x04, 0x05, 0x06,
                         0x07, 0x08, 0x09, 0x0A, 0x7F, 0x0B, 0x0C, 0x0D, 0x0E, 0x20, 0x01, 0xFF});
    auto rec = newLevelControl(chip, kUdid, kEp);
    ASSERT_TRUE(rec);
    const auto& v = rec->levelControl;
    EXPECT_EQ(v.CurrentLevel, 0x80);
    EXPECT_EQ(v.RemainingTime, 0x0201);
    EXPECT_EQ(v.MinLevel, 1);
    EXPECT_EQ(v.MaxLevel, 0xFE);
    EXPECT_EQ(v.CurrentFrequency, 0x0403);
    EXPECT_EQ(v.MinFrequency, 0x0605);
    EXPECT_EQ(v.MaxFrequency, 0x0807);
    EXPECT_EQ(v.OnOffTransitionTime, 0x0A09);
    EXPECT_EQ(v.OnLevel, 0x7F);
    EXPECT_EQ(v.OnTransitionTime, 0x0C0B);
    EXPECT_EQ(v.OffTransitionTime, 0x0E0D);
    EXPECT_EQ(v.DefaultMoveRate, 0x20);
    EXPECT_EQ(v.Options, 1);
    EXPECT_EQ(v.StartUpCurrentLevel, 255);
}

// ---------------------------------------------------------------------------
// Groups.

TEST(Group, NameSupportTakesTheWholeFlagsByte) {
    struct Case {
        std::uint8_t flags;
        Names expected;
    };
    // The name comes from bit 0 alone (0xFE gives none), while the NameSupport value keeps the
    // whole byte (0xFF stays 255).
    for (const auto& c : {Case{0x01, {"NameSupport"}}, Case{0xFE, {}}, Case{0xFF, {"NameSupport"}}}) {
        ScriptedRequester chip;
        chip.answer(0x0b00, {0x00, c.flags});
        // Membership answer with capacity 5 and a count of 0, so the second set succeeds.
        chip.answer(0x0b03, {0x00, 0x05, 0x00});
        auto rec = newGroup(chip, kUdid, kEp);
        ASSERT_TRUE(rec);
        EXPECT_EQ(names(rec->capabilities), c.expected);
        EXPECT_EQ(rec->NameSupport, c.flags);
    }
}

TEST(Group, MembershipResponses) {
    struct Case {
        const char* name;
        Bytes response;
        bool ok;
        std::uint8_t capacity;
        std::vector<std::uint16_t> groups;
    };
    // The count says 200 groups, which needs 3 + 2 × 200 = 403 bytes. The response stops at 255,
    // so its length cannot match.
    Bytes count200 = data(255, 0, {0x00, 0x10, 200});  // the largest frame still holds fewer than 403 bytes
    // A membership response is status, capacity, count, then `count` little-endian u16
    // identifiers. Its length must be exactly 3 + 2 × count: one byte short or one byte over is
    // refused. Duplicate identifiers are kept in order.
    const Case cases[] = {
        {"two groups", {0x00, 0xFE, 0x02, 0x01, 0x00, 0x02, 0x00}, true, 254, {1, 2}},
        {"no group", {0x00, 0x05, 0x00}, true, 5, {}},
        {"repeats kept", {0x00, 0x01, 0x03, 0x05, 0x00, 0x05, 0x00, 0x34, 0x12}, true, 1, {5, 5, 0x1234}},
        {"one identifier short", {0x00, 0xFE, 0x02, 0x01, 0x00}, false, 0, {}},
        {"one byte too many", {0x00, 0xFE, 0x02, 0x01, 0x00, 0x02, 0x00, 0x00}, false, 0, {}},
        {"odd byte short", {0x00, 0xFE, 0x01, 0x01}, false, 0, {}},
        {"count 200", count200, false, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRequester chip;
        // Name support answered with 0, so only the membership response varies between cases.
        chip.answer(0x0b00, {0x00, 0x00});
        chip.answer(0x0b03, c.response);
        CapturedLog logs;
        auto rec = newGroup(chip, kUdid, kEp);
        ASSERT_EQ(rec.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(rec->capacity, c.capacity);
            EXPECT_EQ(rec->groupList, c.groups);
            // A good membership response logs nothing at all, not even below WARN.
            EXPECT_TRUE(logs.parsed().empty());
            continue;
        }
        auto lines = logs.parsed();
        ASSERT_EQ(lines.size(), 2u);
        // A length that disagrees with the count logs this line with only the component field. A
        // response under the 3-byte minimum instead logs "Failed to get group" with the error, as
        // the attribute-set table shows.
        EXPECT_EQ(lines[0].message, "Failed to get group, response length invalid");
        EXPECT_EQ(lines[0].fields.size(), 1u) << "only the component field";
        EXPECT_EQ(lines[1].message, "Failed get the member groups");
        EXPECT_EQ(lines[1].fields.at("error"), "MALFORMED_COMMAND");
    }
}

TEST(Group, MembershipRequestFrames) {
    ScriptedRequester chip;
    chip.answer(0x0b00, {0x00, 0x00});
    chip.answer(0x0b03, {0x00, 0x05, 0x00});
    ASSERT_TRUE(newGroup(chip, kUdid, kEp));
    // A membership request during discovery carries a count byte of 0 after the address and
    // endpoint, and lists no groups.
    EXPECT_EQ(chip.sent[1].frame.toBytes(), (Bytes{0xAA, 0x04, 0x2B, 0x03, 0x34, 0x12, 0x01, 0x00, 0xDD}));

    // Listed groups go out low byte first; answers are appended to the list.
    Group g;
    g.udid = kUdid;
    g.endpoint = kEp;
    g.groupList = {7};
    chip.answer(0x0b03, {0x00, 0x04, 0x01, 0x02, 0x01});
    // getGroupReq returns an error value that tests false on success. Its request lists a count of
    // 2, then 0x0001 and 0xABCD, each low byte first.
    EXPECT_FALSE(g.getGroupReq(chip, {0x0001, 0xABCD}));
    EXPECT_EQ(chip.sent.back().frame.Data, (Bytes{0x34, 0x12, 0x01, 0x02, 0x01, 0x00, 0xCD, 0xAB}));
    // The answer lists one group, 0x0102. It is appended after the 7 already held, and the
    // capacity is updated to 4.
    EXPECT_EQ(g.groupList, (std::vector<std::uint16_t>{7, 0x0102}));
    EXPECT_EQ(g.capacity, 4);
}

TEST(Group, ListTooLongForOneFrameIsRefusedBeforeSending) {
    ScriptedRequester chip;
    Group g;
    std::vector<std::uint16_t> fits(Group::kMaxRequestGroups, 1);
    chip.answer(0x0b03, {0x00, 0x00, 0x00});
    EXPECT_FALSE(g.getGroupReq(chip, fits));
    // 254 = 3 bytes of address and endpoint + 1 count byte + 2 × kMaxRequestGroups, which makes
    // kMaxRequestGroups 125.
    EXPECT_EQ(chip.sent.back().frame.Data.size(), 254u);
    std::vector<std::uint16_t> tooMany(Group::kMaxRequestGroups + 1, 1);
    // One more group would not fit in a frame. It is refused with INVALID_VALUE before anything is
    // sent, so `sent` still holds only the first request.
    EXPECT_EQ(g.getGroupReq(chip, tooMany).text(), "INVALID_VALUE");
    EXPECT_EQ(chip.sent.size(), 1u);
}

// ---------------------------------------------------------------------------
// Color Control.

struct ColorScript {
    Bytes info = data(14);
    Bytes enhanced = data(24);
    Bytes primaries = data(19);
    Bytes addPrimary = data(18);
    Bytes pointSet = data(22);
};

// Answers the five Color sets under the keys sig(0x2A, 0) through sig(0x2A, 4).
std::optional<Color> runColor(const ColorScript& s) {
    ScriptedRequester chip;
    chip.answer(0x0a00, s.info);
    chip.answer(0x0a01, s.enhanced);
    chip.answer(0x0a02, s.primaries);
    chip.answer(0x0a03, s.addPrimary);
    chip.answer(0x0a04, s.pointSet);
    return newColor(chip, kUdid, kEp);
}

TEST(Color, InfoSet) {
    ColorScript s;
    // Layout: status, one flags byte (0x80, bit 7 = Options), hue and saturation bytes, then four
    // u16s (RemainingTime, X, Y, temperature), then ColorMode and Options bytes.
    s.info = {0x00, 0x80, 0x10, 0x20, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x02, 0x01};
    auto rec = runColor(s);
    ASSERT_TRUE(rec);
    EXPECT_EQ(names(rec->capabilities), (Names{"Options"}));
    const auto& v = rec->ColorInfo;
    EXPECT_EQ(v.CurrentHue, 0x10);
    EXPECT_EQ(v.CurrentSaturation, 0x20);
    EXPECT_EQ(v.RemainingTime, 0x0201);
    EXPECT_EQ(v.CurrentX, 0x0403);
    EXPECT_EQ(v.CurrentY, 0x0605);
    EXPECT_EQ(v.ColorTemperatureMireds, 0x0807);
    EXPECT_EQ(v.ColorMode, 2);
    EXPECT_EQ(v.Options, 1);

    // With the flags cleared, capabilities are empty but every value still decodes.
    s.info[1] = 0x00;  // no flags: values are decoded all the same
    rec = runColor(s);
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->capabilities.empty());
    EXPECT_EQ(rec->ColorInfo.ColorTemperatureMireds, 0x0807);
}

TEST(Color, ColorCapabilitiesOnlyWhenTheAttributeIsSupported) {
    struct Case {
        std::uint16_t flags;
        std::uint16_t colorCapabilities;
        Names expected;
    };
    // ccapabilities come from the ColorCapabilities value at bytes 14 and 15, and only when flag
    // bit 7 is set. Bits 0 to 4 of that value name five entries; 0x0018 sets bits 3 and 4, giving
    // CCXY and CCColorTemperature.
    const Case cases[] = {
        {0x0080, 0x001F, {"CCColorLoop", "CCColorTemperature", "CCEnhanced", "CCHueSaturation", "CCXY"}},
        {0x0000, 0x001F, {}},
        {0x0F7F, 0x001F, {}},  // every other flag, but not bit 7
        {0x0080, 0x0018, {"CCColorTemperature", "CCXY"}},
        {0x0080, 0xFFE0, {}},  // bits 5 to 15 name nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        ColorScript s;
        // Flags at bytes 1 and 2; all other bytes are zero except the capabilities value written
        // just below.
        s.enhanced = data(24, 1, {static_cast<std::uint8_t>(c.flags & 0xFF), static_cast<std::uint8_t>(c.flags >> 8)});
        // The ColorCapabilities value itself decodes whatever the flags say.
        s.enhanced[14] = static_cast<std::uint8_t>(c.colorCapabilities & 0xFF);
        s.enhanced[15] = static_cast<std::uint8_t>(c.colorCapabilities >> 8);
        auto rec = runColor(s);
        ASSERT_TRUE(rec);
        EXPECT_EQ(names(rec->ccapabilities), c.expected);
        EXPECT_EQ(rec->ColorEnhanced.ColorCapabilities, c.colorCapabilities);
        EXPECT_EQ(rec->HasCapability("ColorCapabilities"), (c.flags & 0x0080) != 0);
        EXPECT_EQ(rec->HasColorCapability("CCXY"), (c.flags & 0x0080) && (c.colorCapabilities & 0x08));
    }
}

TEST(Color, EnhancedFlagsAndValues) {
    ColorScript s;
    // Flags 0xFFFF. Bytes 14 and 15 (ColorCapabilities) stay zero, so ccapabilities remain empty
    // even with bit 7 set. The other u16s are little-endian pairs; bytes 5 to 7 are the three
    // one-byte loop and mode values.
    s.enhanced = {0x00, 0xFF, 0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                  0x0A, 0x0B, 0x00, 0x00, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13};
    auto rec = runColor(s);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->capabilities.size(), 12u) << "bits 12 to 15 name nothing";
    const auto& v = rec->ColorEnhanced;
    EXPECT_EQ(v.EnhancedCurrentHue, 0x0201);
    EXPECT_EQ(v.EnhancedColorMode, 3);
    EXPECT_EQ(v.ColorLoopActive, 4);
    EXPECT_EQ(v.ColorLoopDirection, 5);
    EXPECT_EQ(v.ColorLoopTime, 0x0706);
    EXPECT_EQ(v.ColorLoopStartEnhancedHue, 0x0908);
    EXPECT_EQ(v.ColorLoopStoredEnhancedHue, 0x0B0A);
    EXPECT_EQ(v.ColorTempPhysicalMinMireds, 0x0D0C);
    EXPECT_EQ(v.ColorTempPhysicalMaxMireds, 0x0F0E);
    EXPECT_EQ(v.CoupleColorTempToLevelMinMired, 0x1110);
    EXPECT_EQ(v.StartUpColorTemperatureMired, 0x1312);
}

TEST(Color, PrimariesSets) {
    ColorScript s;
    // Bytes 1 and 2 here are not flags. NumberOfPrimaries is at byte 3, followed by three
    // primaries of X u16, Y u16 and intensity u8: 4 + 3 × 5 = 19 bytes.
    s.primaries = {0x00, 0xAA, 0xBB, 0x03, 0x01, 0x00, 0x02, 0x00, 0x03, 0x04,
                   0x00, 0x05, 0x00, 0x06, 0x07, 0x00, 0x08, 0x00, 0x09};
    // The same three-primary layout without the count byte: 3 + 15 = 18 bytes.
    s.addPrimary = {0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x04,
                    0x00, 0x05, 0x00, 0x06, 0x07, 0x00, 0x08, 0x00, 0x09};
    auto rec = runColor(s);
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->capabilities.empty()) << "bytes 1 and 2 of the primaries sets are not flags";
    const auto& p = rec->ColorPrimaries;
    EXPECT_EQ(p.NumberOfPrimaries, 3);
    EXPECT_EQ((std::vector<int>{p.Primary1X, p.Primary1Y, p.Primary1Intensity, p.Primary2X, p.Primary2Y,
                                p.Primary2Intensity, p.Primary3X, p.Primary3Y, p.Primary3Intensity}),
              (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    const auto& a = rec->ColorAddPrim;
    EXPECT_EQ((std::vector<int>{a.Primary4X, a.Primary4Y, a.Primary4Intensity, a.Primary5X, a.Primary5Y,
                                a.Primary5Intensity, a.Primary6X, a.Primary6Y, a.Primary6Intensity}),
              (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(Color, PointSettings) {
    struct Case {
        std::uint16_t flags;
        Names expected;
    };
    // Bits 0 to 10 name points and bits 11 to 15 name nothing, so 0xF800 gives no names.
    const Case cases[] = {
        {0x0003, {"WhitePointX", "WhitePointY"}},
        {0x0080, {"ColorPointIntensity"}},
        {0xF800, {}},
        {0x07FF,
         {"ColorPointBIntensity", "ColorPointBX", "ColorPointBY", "ColorPointGX", "ColorPointGY", "ColorPointIntensity",
          "ColorPointRIntensity", "ColorPointRX", "ColorPointRY", "WhitePointX", "WhitePointY"}},
    };
    for (const auto& c : cases) {
        ColorScript s;
        // After status and the u16 flags come eleven values: u16 white point X and Y, then for
        // each of R, G and B an X u16, a Y u16 and an intensity u8. That is 3 + 4 + 3 × 5 = 22
        // bytes.
        s.pointSet = {0x00,
                      static_cast<std::uint8_t>(c.flags & 0xFF),
                      static_cast<std::uint8_t>(c.flags >> 8),
                      0x01,
                      0x00,
                      0x02,
                      0x00,
                      0x03,
                      0x00,
                      0x04,
                      0x00,
                      0x05,
                      0x06,
                      0x00,
                      0x07,
                      0x00,
                      0x08,
                      0x09,
                      0x00,
                      0x0A,
                      0x00,
                      0x0B};
        auto rec = runColor(s);
        ASSERT_TRUE(rec);
        EXPECT_EQ(names(rec->capabilities), c.expected);
        const auto& v = rec->ColorPointSet;
        EXPECT_EQ((std::vector<int>{v.WhitePointX, v.WhitePointY, v.ColorPointRX, v.ColorPointRY,
                                    v.ColorPointRIntensity, v.ColorPointGX, v.ColorPointGY, v.ColorPointGIntensity,
                                    v.ColorPointBX, v.ColorPointBY, v.ColorPointBIntensity}),
                  (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    }
}

// Discovery leaves the reporting part empty: no values and no channel.
TEST(Color, ReportingIsCreatedEmpty) {
    auto rec = runColor({});
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->reporting.attrValueMap.empty());
    EXPECT_FALSE(rec->reporting.reportChan);
}

// ---------------------------------------------------------------------------
// Door Lock and Varizid.

struct DoorLockScript {
    Bytes basic = data(16);
    Bytes info = data(18);
    Bytes settings = data(22);
    Bytes security = data(7);
    Bytes alarms = data(19);
};

// Uses the caller's requester when one is given, so its `sent` list stays inspectable after the
// call.
std::optional<DoorLock> runDoorLock(const DoorLockScript& s, ScriptedRequester* seen = nullptr) {
    ScriptedRequester local;
    ScriptedRequester& chip = seen ? *seen : local;
    chip.answer(0x0500, s.basic);
    chip.answer(0x0501, s.info);
    chip.answer(0x0502, s.settings);
    chip.answer(0x0503, s.security);
    chip.answer(0x0504, s.alarms);
    return newDoorLock(chip, kUdid, kEp);
}

TEST(DoorLock, BasicSet) {
    struct Case {
        Bytes response;
        Names expected;
        std::uint32_t openEvents;
    };
    // Layout: status, one flags byte, lockState, lockType, actuatorEnabled, doorState,
    // doorOpenEvents u32 at 6 to 9, doorClosedEvents u32 at 10 to 13, openPeriod u16 at 14 to 15.
    // Flags 0x07 name nothing; 0x78 sets bits 3 to 6. Open events 00 00 00 01 read little-endian
    // give 0x01000000 = 16777216.
    const Case cases[] = {
        {data(16, 0, {0x00, 0x07, 0x01, 0x02, 0x01, 0x03, 0x01, 0x00, 0x00, 0x00}), {}, 1},
        {data(16, 0, {0x00, 0x78, 0x01, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01}),
         {"DoorClosedEvents", "DoorOpenEvents", "DoorState", "OpenPeriod"},
         16777216},
    };
    for (const auto& c : cases) {
        DoorLockScript s;
        s.basic = c.response;
        // Bytes 10 and 13 are the ends of doorClosedEvents, read little-endian as 0x11000044.
        s.basic[10] = 0x44;
        s.basic[13] = 0x11;
        s.basic[14] = 0x3C;
        auto rec = runDoorLock(s);
        ASSERT_TRUE(rec);
        EXPECT_EQ(names(rec->capabilities), c.expected);
        EXPECT_EQ(rec->basic.lockState, 1);
        EXPECT_EQ(rec->basic.lockType, 2);
        EXPECT_EQ(rec->basic.actuatorEnabled, c.response[4] != 0);
        EXPECT_EQ(rec->basic.doorState, 3);
        EXPECT_EQ(rec->basic.doorOpenEvents, c.openEvents);
        EXPECT_EQ(rec->basic.doorClosedEvents, 0x11000044u);
        EXPECT_EQ(rec->basic.openPeriod, 0x3C);
    }
}

TEST(DoorLock, InfoSet) {
    DoorLockScript s;
    // Flags 0x07FF set bits 0 to 10, giving eleven names. Then come four u16 user and log counts
    // at 3 to 10 and seven single bytes at 11 to 17.
    s.info = {0x00, 0xFF, 0x07, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 5, 6, 7, 8, 4, 10, 2};
    auto rec = runDoorLock(s);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->capabilities.size(), 11u) << "bits 11 to 15 name nothing";
    EXPECT_TRUE(rec->HasCapability("MinRFIDCodeLen"));
    const auto& v = rec->info;
    EXPECT_EQ(
        (std::vector<int>{v.numberOfLogRecordsSupported, v.numberOfTotalUsersSupported, v.numberOfPinUsersSupported,
                          v.numberOfRfidUsersSupported, v.numberOfWeekDaySchedulesSupportedPerUSer,
                          v.numberOfYearDaySchedulesSupportedPerUSer, v.numberOfHolidaySchedulesSupported,
                          v.maxPinCodeLength, v.minPinCodeLength, v.maxRfidCodeLength, v.minRfidCodeLength}),
        (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 4, 10, 2}));
}

TEST(DoorLock, SettingsSet) {
    struct Case {
        Bytes language;
        std::string text;
    };
    // Three language bytes: a trailing NUL is dropped, all NULs give an empty string, a leading
    // space is trimmed, and three letters are kept whole.
    const Case cases[] = {
        {{'e', 'n', 0x00}, "en"},
        {{0x00, 0x00, 0x00}, ""},
        {{' ', 'd', 'e'}, "de"},
        {{'f', 'r', 'a'}, "fra"},
    };
    for (const auto& c : cases) {
        DoorLockScript s;
        // Layout: status, flags u16 (bits 0 and 1), enableLogging byte, three language bytes,
        // ledSettings, autoRelockTime u32 at 8 to 11, soundVolume, operatingMode, two u16 mode
        // fields at 14 to 17, then four flag bytes at 18 to 21 read as booleans.
        s.settings = {0x00, 0x03, 0x00, 0x01, c.language[0], c.language[1], c.language[2], 0x02, 0x78, 0x56, 0x34,
                      0x12, 0x03, 0x04, 0x05, 0x00,          0x06,          0x00,          0x01, 0x00, 0x01, 0x00};
        auto rec = runDoorLock(s);
        ASSERT_TRUE(rec);
        EXPECT_EQ(names(rec->capabilities), (Names{"EnableLogging", "Language"}));
        const auto& v = rec->settings;
        EXPECT_TRUE(v.enableLogging);
        EXPECT_EQ(v.language, c.text);
        EXPECT_EQ(v.ledSettings, 2);
        EXPECT_EQ(v.autoRelockTime, 0x12345678u);
        EXPECT_EQ(v.soundVolume, 3);
        EXPECT_EQ(v.operatingMode, 4);
        EXPECT_EQ(v.supportedOperatingModes, 5);
        EXPECT_EQ(v.defaultConfigurationRegister, 6);
        EXPECT_TRUE(v.enableLocalProgramming);
        EXPECT_FALSE(v.enableOneTouchLocking);
        EXPECT_TRUE(v.enableInsideStatusLed);
        EXPECT_FALSE(v.enablePrivacyModeButton);
    }
}

TEST(DoorLock, SecurityFlags) {
    struct Case {
        std::uint8_t flags;
        Names expected;
    };
    // One flags byte: bits 0 to 4 name five entries and bits 5 to 7 nothing.
    const Case cases[] = {
        {0x1F,
         {"RequirePINforRFOperation", "SendPINOverTheAir", "UserCodeTemporaryDisableTime", "WrongCodeEntryLimit",
          "ZigBeeSecurityLevel"}},
        {0xE0, {}},
    };
    for (const auto& c : cases) {
        DoorLockScript s;
        // Status, flags, then wrongCodeEntryLimit, the disable time, two booleans and the security
        // level, one byte each.
        s.security = {0x00, c.flags, 0x05, 0x3C, 0x01, 0x00, 0x02};
        auto rec = runDoorLock(s);
        ASSERT_TRUE(rec);
        EXPECT_EQ(names(rec->capabilities), c.expected);
        EXPECT_EQ(rec->security.wrongCodeEntryLimit, 5);
        EXPECT_EQ(rec->security.userCodeTemporaryDisableTime, 0x3C);
        EXPECT_TRUE(rec->security.sendPinOverTheAir);
        EXPECT_FALSE(rec->security.requirePinForRfOperation);
        EXPECT_EQ(rec->security.zigbeeSecurityLevel, 2);
    }
}

TEST(DoorLock, AlarmsSet) {
    DoorLockScript s;
    // Flags 0xFFFF, but only bits 0 to 7 name anything. Then eight u16 masks, the last one 0x1234.
    s.alarms = {0x00, 0xFF, 0xFF, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04,
                0x00, 0x05, 0x00, 0x06, 0x00, 0x07, 0x00, 0x34, 0x12};
    auto rec = runDoorLock(s);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->capabilities.size(), 8u) << "bits 8 to 15 name nothing";
    const auto& v = rec->alarm;
    EXPECT_EQ(v.alarmMask, 1);
    EXPECT_EQ(v.keypadOperationEventMask, 2);
    EXPECT_EQ(v.rfOperationEventMask, 3);
    EXPECT_EQ(v.manualOperationEventMask, 4);
    EXPECT_EQ(v.rfidOperationEventMask, 5);
    EXPECT_EQ(v.keypadProgrammingEventMask, 6);
    EXPECT_EQ(v.rfProgrammingEventMask, 7);
    EXPECT_EQ(v.rfidProgrammingEventMask, 0x1234);
}

// Each set contributes one name (bit 3 of basic, bit 0 of the others), and all five end up in the
// record's single capability set.
TEST(DoorLock, CapabilitiesOfAllSetsShareOneSet) {
    DoorLockScript s;
    s.basic[1] = 0x08;
    s.info[1] = 0x01;
    s.settings[1] = 0x01;
    s.security[1] = 0x01;
    s.alarms[1] = 0x01;
    auto rec = runDoorLock(s);
    ASSERT_TRUE(rec);
    EXPECT_EQ(names(rec->capabilities),
              (Names{"AlarmMask", "DoorState", "EnableLogging", "LogRecordsSupported", "WrongCodeEntryLimit"}));
}

TEST(Varizid, UnauthenticatedSendsNothing) {
    ScriptedRequester chip;
    // Unauthenticated: no request is sent and a record still comes back, but without a capability
    // set.
    auto rec = newVarizid(chip, kUdid, kEp, false);
    ASSERT_TRUE(rec);
    EXPECT_FALSE(rec->Authed);
    EXPECT_FALSE(rec->capabilities.has_value());
    EXPECT_TRUE(chip.sent.empty());
}

TEST(Varizid, AuthenticatedReadsTheConfiguration) {
    ScriptedRequester chip;
    // Eight bytes. Byte 1 is skipped and the configuration values start at byte 2 (autoRelock 1).
    // silentMode and productData.fwVersion are expected to stay 0.
    chip.answer(0x0900, {0x00, 0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
    auto rec = newVarizid(chip, kUdid, kEp, true);
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->Authed);
    ASSERT_TRUE(rec->capabilities.has_value());
    // Authenticated gives a present but empty capability set, as opposed to the absent one above.
    EXPECT_TRUE(rec->capabilities->empty()) << "byte 1 is not read and no name is ever added";
    EXPECT_EQ(chip.sent[0].frame.toBytes(), (Bytes{0xAA, 0x03, 0x29, 0x00, 0x34, 0x12, 0x01, 0xE3}));
    const auto& c = rec->config;
    EXPECT_EQ(c.silentMode, 0);
    EXPECT_EQ(c.autoRelock, 1);
    EXPECT_EQ(c.language, 2);
    EXPECT_EQ(c.systemArmHoldTime, 3);
    EXPECT_EQ(c.homeAwayAlarmMode, 4);
    EXPECT_EQ(c.partAlarmSystem, 5);
    EXPECT_EQ(c.userCodeBlockingEnable, 6);
    EXPECT_EQ(rec->productData.fwVersion, 0);
}

// ---------------------------------------------------------------------------
// Thermostat.

struct ThermostatScript {
    Bytes info = data(19);
    Bytes settings = data(26);
    Bytes schedule = data(12);
    Bytes setpoint = data(10);
    Bytes acinfo = data(15);
};

std::optional<Thermostat> runThermostat(const ThermostatScript& s) {
    ScriptedRequester chip;
    chip.answer(0x0800, s.info);
    chip.answer(0x0801, s.settings);
    chip.answer(0x0802, s.schedule);
    chip.answer(0x0803, s.setpoint);
    chip.answer(0x0804, s.acinfo);
    return newThermostat(chip, kUdid, kEp);
}

TEST(Thermostat, InfoSet) {
    struct Case {
        std::uint8_t lo, hi;
        std::int16_t localTemp;
    };
    // localTemp is a signed little-endian u16: 0xFF9C = -100, 0xFC18 = -1000, and 0x7FFF is the
    // largest value.
    for (const auto& c : {Case{0x9C, 0xFF, -100}, Case{0x18, 0xFC, -1000}, Case{0xFF, 0x7F, 32767}}) {
        ThermostatScript s;
        // Flags 0x0003 (bits 0 and 1). Then localTemp, outdoorTemp and occupancy, then four signed
        // u16 limits (0x8000 = -32768, 0x7FFF = 32767), then three single bytes.
        s.info = {0x00, 0x03, 0x00, c.lo, c.hi, 0x02, 0x00, 0x01, 0x00, 0x80,
                  0xFF, 0x7F, 0x03, 0x00, 0x04, 0x00, 0x05, 0x06, 0x07};
        auto rec = runThermostat(s);
        ASSERT_TRUE(rec);
        EXPECT_EQ(names(rec->capabilities), (Names{"LocalTemperature", "OutdoorTemperature"}));
        const auto& v = rec->info;
        EXPECT_EQ(v.localTemp, c.localTemp);
        EXPECT_EQ(v.outdoorTemp, 2);
        EXPECT_EQ(v.occupancy, 1);
        EXPECT_EQ(v.absMinHeatSetpointLimit, -32768);
        EXPECT_EQ(v.absMaxHeatSetpointLimit, 32767);
        EXPECT_EQ(v.absMinCoolSetpointLimit, 3);
        EXPECT_EQ(v.absMaxCoolSetpointLimit, 4);
        EXPECT_EQ(v.piCoolingDemand, 5);
        EXPECT_EQ(v.piHeatingDemand, 6);
        EXPECT_EQ(v.hvacSystemTypeConfiguration, 7);
    }
}

TEST(Thermostat, SettingsSet) {
    ThermostatScript s;
    // Flags 0xFFFF name fifteen entries. Byte 3 is a signed byte (0xFE = -2), then eight u16
    // setpoints and limits, the last being 0xFFF8 = -8. Byte 20 is a signed byte (0x80 = -128),
    // and the last five are plain bytes.
    s.settings = {0x00, 0xFF, 0xFF, 0xFE, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0x05,
                  0x00, 0x06, 0x00, 0x07, 0x00, 0xF8, 0xFF, 0x80, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
    auto rec = runThermostat(s);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->capabilities.size(), 15u) << "bit 15 names nothing";
    EXPECT_TRUE(rec->HasCapability("ThermostatRunningMode"));
    const auto& v = rec->settings;
    EXPECT_EQ(v.localTempCalibration, -2);
    EXPECT_EQ(v.occupiedCoolingSetpoint, 1);
    EXPECT_EQ(v.occupiedHeatingSetpoint, 2);
    EXPECT_EQ(v.unoccupiedCoolingSetpoint, 3);
    EXPECT_EQ(v.unoccupiedHeatingSetpoint, 4);
    EXPECT_EQ(v.minHeatSetpointLimit, 5);
    EXPECT_EQ(v.maxHeatSetpointLimit, 6);
    EXPECT_EQ(v.minCoolSetpointLimit, 7);
    EXPECT_EQ(v.maxCoolSetpointLimit, -8);
    EXPECT_EQ(v.minSetpointDeadBand, -128);
    EXPECT_EQ(v.remoteSensing, 0x0A);
    EXPECT_EQ(v.controlSeqOfOperation, 0x0B);
    EXPECT_EQ(v.systemMode, 0x0C);
    EXPECT_EQ(v.alarmMask, 0x0D);
    EXPECT_EQ(v.tstatRunningMode, 0x0E);
}

TEST(Thermostat, ScheduleSet) {
    ThermostatScript s;
    // Flags 0x007F name seven entries. Then four single bytes, holdDuration as a u16 (0x0605), a
    // mode byte, and runningState as a u16 (0x1234).
    s.schedule = {0x00, 0x7F, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x34, 0x12};
    auto rec = runThermostat(s);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->capabilities.size(), 7u);
    const auto& v = rec->schedule;
    EXPECT_EQ(v.startOfWeek, 1);
    EXPECT_EQ(v.numberOfWeeklyTrans, 2);
    EXPECT_EQ(v.numberOfDailyTrans, 3);
    EXPECT_EQ(v.tempSetpointHold, 4);
    EXPECT_EQ(v.tempSetpointHoldDuration, 0x0605);
    EXPECT_EQ(v.tstatProgOperationMode, 7);
    EXPECT_EQ(v.tstatRunningState, 0x1234);
}

TEST(Thermostat, SetpointSetUsesBitsZeroToTwo) {
    ThermostatScript s;
    // Flags read as the u16 0xFF07, but only bits 0 to 2 name anything. changeAmount 0xFFFF is the
    // signed -1, and the timestamp 00 00 00 80 read little-endian is 0x80000000, the lowest int32.
    s.setpoint = {0x00, 0x07, 0xFF, 0x02, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80};
    auto rec = runThermostat(s);
    ASSERT_TRUE(rec);
    EXPECT_EQ(names(rec->capabilities),
              (Names{"SetpointChangeAmount", "SetpointChangeSource", "SetpointChangeSourceTimestamp"}));
    EXPECT_EQ(rec->setpoint.changeSource, 2);
    EXPECT_EQ(rec->setpoint.changeAmount, -1);
    EXPECT_EQ(rec->setpoint.changeSourceTimestamp, INT32_MIN);
}

TEST(Thermostat, ACInfoSetHasOneFlagsByte) {
    struct Case {
        std::uint8_t flags;
        std::size_t count;
    };
    // One flags byte: 0x80 alone gives ACCapacityFormat, 0xFF gives all eight names, 0x00 gives
    // none.
    for (const auto& c : {Case{0x80, 1}, Case{0xFF, 8}, Case{0x00, 0}}) {
        ThermostatScript s;
        // acCapacity u16 at 3 to 4, errorCode u32 at 7 to 10 (0x80000001), coilTemp as a signed
        // u16 at 12 to 13 (0xFF38 = -200), capacityFormat at 14.
        s.acinfo = {0x00, c.flags, 0x01, 0x02, 0x03, 0x04, 0x05, 0x01, 0x00, 0x00, 0x80, 0x06, 0x38, 0xFF, 0x07};
        auto rec = runThermostat(s);
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->capabilities.size(), c.count);
        EXPECT_EQ(rec->HasCapability("ACCapacityFormat"), (c.flags & 0x80) != 0);
        const auto& v = rec->acinfo;
        EXPECT_EQ(v.acType, 1);
        EXPECT_EQ(v.acCapacity, 0x0302);
        EXPECT_EQ(v.acRefrigerantType, 4);
        EXPECT_EQ(v.acCompressorType, 5);
        EXPECT_EQ(v.acErrorCode, 0x80000001u);
        EXPECT_EQ(v.acLouverPosition, 6);
        EXPECT_EQ(v.acCoilTemp, -200);
        EXPECT_EQ(v.acCapacityFormat, 7);
    }
}

TEST(Thermostat, CapabilitiesOfAllSetsShareOneSet) {
    for (bool systemMode : {false, true}) {
        ThermostatScript s;
        s.info[1] = 0x01;
        // Byte 2 is the high byte of the settings flags, so 0x10 there is bit 12.
        s.settings[2] = systemMode ? 0x10 : 0x00;  // bit 12
        s.acinfo[1] = 0x01;
        auto rec = runThermostat(s);
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->HasCapability("SystemMode"), systemMode);
        EXPECT_TRUE(rec->HasCapability("LocalTemperature"));
        EXPECT_TRUE(rec->HasCapability("ACType"));
    }
}

// ---------------------------------------------------------------------------
// The attribute tables: each row is the only source of its field's decoding
// and JSON form.

// Discovers a record whose sets are answered with zeros of their minimum
// length, but set `k` with `answer` (and Groups' membership with no group),
// through the cluster dispatch.
template <class Record>
std::optional<Record> discoverWith(std::size_t k, const Bytes& answer) {
    // Sets are answered in the order of attrSetsOf<Record>. The comma fold runs left to right, so
    // `i` matches each set's position; k = SIZE_MAX replaces none of them and gives the baseline.
    ScriptedRequester chip;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... set) {
            (chip.answer(sig(set.request.group, set.request.code), i++ == k ? answer : data(set.request.minLength)),
             ...);
        },
        attrSetsOf<Record>);
    // Always scripted: membership with capacity 0 and no group. Records that make no membership
    // request leave it unused.
    chip.answer(0x0b03, {0x00, 0x00, 0x00});
    // Goes through the cluster lookup by id rather than a named constructor, so the dispatch
    // itself is covered. std::get throws if the dispatch returns a record of another type.
    auto record = findCluster(Record::kClusterId)->discover(chip, kUdid, kEp);
    if (!record) return std::nullopt;
    return std::get<Record>(*record);
}

// Number of flag bytes after the status byte: 2 for U16, 1 for U8, otherwise 0.
std::size_t flagBytes(FlagsField flags) { return flags == FlagsField::U16 ? 2 : flags == FlagsField::U8 ? 1 : 0; }

// For every row of every set: an answer whose only non-zero bytes are the
// row's (41 42 43 ...) changes exactly one JSON value, at the set's key and
// the row's name, and the record field the row names, both to the value of
// those bytes read little-endian (or as text). Capability names may follow
// only where the row's bytes are the flags. Then: bytes that no row reads
// (nor the flags) change nothing, and a set's JSON object holds exactly its
// rows' names, in row order.
template <class Record>
void checkTables() {
    SCOPED_TRACE(Record::kClusterId);
    // Every set answered with zeros of its minimum length. Each later answer is compared against
    // this JSON.
    const auto baseline = discoverWith<Record>(SIZE_MAX, {});
    ASSERT_TRUE(baseline);
    const auto before = baseline->toJson();
    std::size_t k = 0;
    auto checkSet = [&](const auto& set) {
        SCOPED_TRACE("set " + std::to_string(k));
        // A set without a key has its fields at the top level of the JSON.
        const std::string prefix = set.key ? std::string("/") + set.key : "";
        std::vector<std::string> names;
        // Four bytes longer than the minimum, status 0, flags left zero, and every other byte
        // 0xFF. Each row clears its own bytes below, so after the loop only bytes that no row
        // reads are still 0xFF.
        Bytes unread = data(set.request.minLength + 4u, 0, {0x00});
        for (std::size_t b = 1 + flagBytes(set.request.flags); b < unread.size(); ++b) unread[b] = 0xFF;

        for (const auto& row : set.fields) {
            SCOPED_TRACE(row.name);
            names.push_back(row.name);
            const std::string path = prefix + "/" + row.name;
            EXPECT_TRUE(before.contains(nlohmann::ordered_json::json_pointer(path)));
            // Width 0 means the row is listed in the JSON but never decoded, so it has no bytes to
            // mark.
            if (row.width == 0) continue;  // unfilled: in the JSON, never decoded

            Bytes answer = data(set.request.minLength);
            std::uint32_t le = 0;
            std::string text;
            // Each byte of the row gets a distinct marker. For a width-2 row at offset 3, bytes 3
            // and 4 get 0x41 and 0x42, and le becomes 0x4241.
            for (std::size_t i = 0; i < row.width; ++i) {
                const auto marker = static_cast<std::uint8_t>(0x41 + i);
                answer[row.offset + i] = marker;
                unread[row.offset + i] = 0x00;
                text.push_back(static_cast<char>(marker));
                // Only the first four bytes fit a 32-bit value. Wider rows are text, which uses
                // `text` instead.
                if (i < 4) le |= static_cast<std::uint32_t>(marker) << (8 * i);
            }
            auto rec = discoverWith<Record>(k, answer);
            ASSERT_TRUE(rec);
            nlohmann::ordered_json expected;
            std::visit(
                [&](auto member) {
                    // The row's slot is a pointer to member, applied to the part of the record
                    // that holds this set's values.
                    const auto& field = valuesIn(*rec, set).*member;
                    using T = std::decay_t<decltype(field)>;
                    // Text fields expect the markers as characters and booleans expect true, since
                    // every marker is non-zero. Numbers expect `le` cast to the field's type, so a
                    // u8 field keeps only 0x41.
                    if constexpr (std::is_same_v<T, std::string>)
                        expected = text;
                    else if constexpr (std::is_same_v<T, bool>)
                        expected = true;
                    else
                        expected = static_cast<T>(le);
                    EXPECT_EQ(nlohmann::ordered_json(field), expected) << "the record field";
                },
                row.slot);
            // The row lies on the flag bytes, so its markers may also add capability names, and
            // those diffs are allowed.
            const bool overFlags = row.offset <= flagBytes(set.request.flags);
            std::size_t atRow = 0;
            // Every change between the baseline and this record must be at the row's own path,
            // exactly once, or a capability path the flags explain.
            for (const auto& op : nlohmann::ordered_json::diff(before, rec->toJson())) {
                const auto at = op["path"].template get<std::string>();
                if (at == path) {
                    ++atRow;
                    EXPECT_EQ(op["value"], expected);
                } else {
                    EXPECT_TRUE(overFlags && at.rfind("/capabilities/", 0) == 0) << "changed too: " << at;
                }
            }
            EXPECT_EQ(atRow, 1u);
        }

        // Only bytes no row reads are non-zero here, so the JSON must equal the baseline.
        auto rec = discoverWith<Record>(k, unread);
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->toJson(), before) << "bytes that no row reads";
        if (set.key) {
            std::vector<std::string> keys;
            // Key order in a set's object must equal the table's row order.
            for (const auto& item : before[set.key].items()) keys.push_back(item.key());
            EXPECT_EQ(keys, names);
        }
        // Advanced after each set, so the trace and discoverWith's index stay aligned with the
        // fold order below.
        ++k;
    };
    // Checks the sets in tuple order, the same order discoverWith answers them.
    std::apply([&](const auto&... set) { (checkSet(set), ...); }, attrSetsOf<Record>);
}

// Expands to one checkTables call per alternative of ClusterRecord, so a new record type is
// covered without editing this test.
template <std::size_t... I>
void checkEveryRecordType(std::index_sequence<I...>) {
    (checkTables<std::variant_alternative_t<I, ClusterRecord>>(), ...);
}

TEST(AttributeTables, EachRowIsTheOnlySourceOfItsField) {
    checkEveryRecordType(std::make_index_sequence<std::variant_size_v<ClusterRecord>>{});
}

// What the compiler checks of every table, shown on a small one.
TEST(AttributeTables, TableMustFitItsResponse) {
    struct Probe {
        std::uint8_t a = 0;
        std::uint16_t b = 0;
        std::string t;
    };
    struct Case {
        const char* name;
        std::vector<Field<Probe>> rows;
        std::size_t minLength;
        unsigned flagBits;
        bool fits;
    };
    // A table fits when each row starts after the status byte and ends by minLength, and rows
    // increase without overlapping. Each width must match its type; each flag bit must be under
    // flagBits, used once, and not on an unfilled row. In "fits", b ends at 2 + 2 = 4 = minLength,
    // and row a sits on the flags byte itself.
    const Case cases[] = {
        {"fits", {attr::u8("a", 1, &Probe::a, 0, "A"), attr::u16("b", 2, &Probe::b, 7, "B")}, 4, 8, true},
        {"text and unfilled", {attr::text("t", 1, 3, &Probe::t), attr::unfilled("a", &Probe::a)}, 4, 0, true},
        {"past the minimum", {attr::u8("a", 1, &Probe::a), attr::u16("b", 2, &Probe::b)}, 3, 0, false},
        {"over the status byte", {attr::u8("a", 0, &Probe::a)}, 4, 0, false},
        {"overlapping", {attr::u16("b", 1, &Probe::b), attr::u8("a", 2, &Probe::a)}, 4, 0, false},
        {"out of order", {attr::u8("a", 3, &Probe::a), attr::u16("b", 1, &Probe::b)}, 4, 0, false},
        {"width not the type's", {attr::row("b", 1, 1, &Probe::b, -1, nullptr)}, 4, 0, false},
        {"bit past 8-bit flags", {attr::u8("a", 1, &Probe::a, 8, "A")}, 4, 8, false},
        {"flag bit without flags", {attr::u8("a", 1, &Probe::a, 0, "A")}, 4, 0, false},
        {"one bit twice", {attr::u8("a", 1, &Probe::a, 3, "A"), attr::u16("b", 2, &Probe::b, 3, "B")}, 4, 16, false},
        {"unfilled with a flag bit", {attr::row("a", 0, 0, &Probe::a, 0, "A")}, 4, 8, false},
    };
    for (const auto& c : cases) EXPECT_EQ(tableFits<Probe>(c.rows, c.minLength, c.flagBits), c.fits) << c.name;
}

// ---------------------------------------------------------------------------
// JSON forms.

TEST(ClusterJson, OnOffCompactForm) {
    ScriptedRequester chip;
    // Flags 0x05 set bits 0 and 2, so only OnOffState and OnTime are listed.
    chip.answer(0x0600, {0x00, 0x05, 0x01, 0x00, 0x0A, 0x00, 0x14, 0x00, 0xFF});
    auto rec = newOnOff(chip, kUdid, kEp);
    ASSERT_TRUE(rec);
    // Compact form with keys in declaration order; the address 0x1234 prints as 4660.
    EXPECT_EQ(
        clusterText(*rec),
        R"({"udid":4660,"endpoint":1,"capabilities":["OnOffState","OnTime"],)"
        R"("onOff":{"OnOffState":true,"GlobalSceneCtrl":false,"OnTime":10,"OffWaitTime":20,"StartUpOnOff":255}})");
    EXPECT_EQ(clusterIdOf(*rec), 0x0006);
}

TEST(ClusterJson, FieldNamesOfEveryRecord) {
    struct Case {
        ClusterRecord record;
        std::uint16_t id;
        std::vector<std::string> keys;
    };
    // A default Varizid, whose capabilities key still appears though its value is null.
    Varizid unauth;
    const Case cases[] = {
        {Basic{},
         0x0000,
         {"udid", "endpoint", "clusterFlags", "zclVersion", "applicationVersion", "stackVersion", "hwVersion",
          "manufacturerName", "modelIdentifier", "dateCode", "powerSource", "locationDescription",
          "physicalEnvironment", "deviceEnabled", "alarmMask", "disableLocalConfig", "swBuildID"}},
        {Identify{}, 0x0003, {"udid", "endpoint", "identifyTime"}},
        {Group{}, 0x0004, {"udid", "endpoint", "capabilities", "NameSupport", "capacity", "groupList"}},
        {LevelControl{}, 0x0008, {"udid", "endpoint", "capabilities", "levelControl"}},
        {DoorLock{}, 0x0101, {"udid", "endpoint", "capabilities", "basic", "info", "settings", "security", "alarm"}},
        {Thermostat{},
         0x0201,
         {"udid", "endpoint", "capabilities", "info", "settings", "schedule", "setpoint", "acinfo"}},
        {Color{},
         0x0300,
         {"udid", "endpoint", "reporting", "capabilities", "ccapabilities", "ColorInfo", "ColorEnhanced",
          "ColorPrimaries", "ColorAddPrim", "ColorPointSet"}},
        {unauth, 0xEACC, {"udid", "endpoint", "Authed", "capabilities", "config", "productData"}},
    };
    // Checks each record's cluster id and that its top-level keys come out exactly in this order.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(clusterIdOf(c.record), c.id);
        auto j = toJson(c.record);
        std::vector<std::string> keys;
        for (const auto& item : j.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, c.keys);
    }
}

TEST(ClusterJson, ValuesAndAbsentParts) {
    Varizid v;
    // An absent capability set prints as null and an empty one as an empty array.
    EXPECT_TRUE(v.toJson()["capabilities"].is_null()) << "no capability set while unauthenticated";
    v.capabilities.emplace();
    EXPECT_TRUE(v.toJson()["capabilities"].is_array());

    Color c;
    c.capabilities = {"Options", "CurrentHue"};
    auto cj = c.toJson();
    // An empty reporting part still prints both keys.
    EXPECT_EQ(cj["reporting"].dump(), R"({"attrValueMap":{},"reportChan":null})");
    // Inserted as Options then CurrentHue, printed sorted.
    EXPECT_EQ(cj["capabilities"].dump(), R"(["CurrentHue","Options"])");

    Thermostat t;
    t.info.localTemp = -100;
    t.setpoint.changeSourceTimestamp = -5;
    auto tj = t.toJson();
    // Negative values keep their sign in the JSON.
    EXPECT_EQ(tj["info"]["localTemp"], -100);
    EXPECT_EQ(tj["setpoint"]["changeSourceTimestamp"], -5);

    Group g;
    g.groupList = {1, 0x1234};
    EXPECT_EQ(g.toJson()["groupList"].dump(), "[1,4660]");

    Basic b;
    // 0xFC alone is not valid UTF-8. Serializing must not throw; the byte is replaced with the
    // UTF-8 encoding of the replacement character.
    b.manufacturerName = "M\xFCller";  // a Latin-1 name from a device
    EXPECT_NO_THROW((void)b.toJson().dump());
    EXPECT_EQ(b.toJson()["manufacturerName"], "M\xEF\xBF\xBDller");
}

}  // namespace
}  // namespace mp::ncp
