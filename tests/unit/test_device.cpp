// The device interview through a scripted chip: device information, endpoint
// information, cluster dispatch, the two-step interview of 0x1337 devices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ncp/link/vocabulary.h"
#include "ncp/service/device.h"
#include "support/captured_log.h"
#include "support/scripted_requester.h"

namespace mp::ncp {
namespace {

using mp::test::CapturedLog;
using mp::test::LogLine;
using mp::test::ScriptedRequester;

// Every test uses this short address. Requests carry it low byte first (0x34, 0x12), GetAddress
// prints it as "0x1234", and the JSON form gives it as 4660.
constexpr std::uint16_t kUdid = 0x1234;

// Fields of a scripted device-information answer. The defaults give state 1, device type 2,
// manufacturer 0x1002 and a single endpoint, 1.
struct DeviceInfo {
    std::uint8_t state = 1;
    std::uint8_t deviceType = 2;
    std::uint16_t manufacturer = 0x1002;
    std::vector<std::uint8_t> endpoints = {1};
    int countOverride = -1;  // a count byte that disagrees with the list
};

// Builds the answer in this order: status 0x00, state, type, manufacturer low byte first, eight
// address bytes 01..08, the endpoint count, then the endpoint ids. The device reads the address
// bytes as 0x0807060504030201. The header up to the count is 14 bytes, so two endpoints make 16
// bytes and none makes 14.
Bytes deviceInfo(const DeviceInfo& d) {
    Bytes b{0x00,
            d.state,
            d.deviceType,
            static_cast<std::uint8_t>(d.manufacturer & 0xFF),
            static_cast<std::uint8_t>(d.manufacturer >> 8),
            0x01,
            0x02,
            0x03,
            0x04,
            0x05,
            0x06,
            0x07,
            0x08};
    // An override writes only the count byte and keeps the listed ids. For example, {5, 3} with
    // override 3 is still 16 bytes, but it claims three endpoints.
    b.push_back(d.countOverride >= 0 ? static_cast<std::uint8_t>(d.countOverride)
                                     : static_cast<std::uint8_t>(d.endpoints.size()));
    b.insert(b.end(), d.endpoints.begin(), d.endpoints.end());
    return b;
}

// Builds an endpoint answer: status 0x00, endpoint id, profile and device id low byte first, then
// the in-cluster list and the out-cluster list. The size is 8 + 2 × (in + out). One cluster in
// each list gives 12 bytes, and no clusters gives 8.
Bytes endpointInfo(std::uint8_t id, std::vector<std::uint16_t> in, std::vector<std::uint16_t> out = {},
                   std::uint16_t profile = 0x0104, std::uint16_t deviceId = 0x0100) {
    Bytes b{0x00,
            id,
            static_cast<std::uint8_t>(profile & 0xFF),
            static_cast<std::uint8_t>(profile >> 8),
            static_cast<std::uint8_t>(deviceId & 0xFF),
            static_cast<std::uint8_t>(deviceId >> 8)};
    // Each list is a count byte followed by its ids, low byte first. The count is cut to one byte,
    // so a list of 256 would claim zero.
    auto list = [&](const std::vector<std::uint16_t>& ids) {
        b.push_back(static_cast<std::uint8_t>(ids.size()));
        for (auto v : ids) {
            b.push_back(static_cast<std::uint8_t>(v & 0xFF));
            b.push_back(static_cast<std::uint8_t>(v >> 8));
        }
    };
    list(in);
    list(out);
    return b;
}

// Its third byte is the on/off state that the tests vary. The record read from this answer has
// OnTime 10.
Bytes onOff(std::uint8_t state = 0x01) { return {0x00, 0x0F, state, 0x00, 0x0A, 0x00, 0x14, 0x00, 0xFF}; }
// An eight-byte configuration answer. The two-step test expects autoRelock 1 from it, and a
// three-byte one to fail.
Bytes varizidConfig() { return {0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}; }

// Returns the first captured line whose message matches exactly, or nullptr. Callers assert
// non-null before they dereference it.
const LogLine* find(const std::vector<LogLine>& lines, const std::string& message) {
    for (const auto& l : lines)
        if (l.message == message) return &l;
    return nullptr;
}

// One endpoint with no clusters costs exactly two requests. The address follows the two leading
// bytes in both frames, and the endpoint number 0x01 follows the address in the second frame. The
// second byte rises from 0x02 to 0x03 as that one data byte is added. Device information waits 10
// seconds and endpoint information 15.
TEST(Device, RequestFramesAndTimeouts) {
    ScriptedRequester chip;
    chip.answer(sig::DeviceInfo, deviceInfo({}));
    chip.answer(sig::EndpointInfo, endpointInfo(1, {}));
    // With the flag set, newDevice interviews at once. Created inactive, it sends nothing, as the
    // next test shows.
    auto result = newDevice(chip, kUdid, true);
    ASSERT_TRUE(result.ok()) << result.err.text();
    ASSERT_EQ(chip.sent.size(), 2u);
    EXPECT_EQ(chip.sent[0].frame.toBytes(), (Bytes{0xAA, 0x02, 0x22, 0x00, 0x34, 0x12, 0xEC}));
    EXPECT_EQ(chip.sent[0].timeoutSeconds, 10);
    EXPECT_EQ(chip.sent[1].frame.toBytes(), (Bytes{0xAA, 0x03, 0x22, 0x01, 0x34, 0x12, 0x01, 0xE9}));
    EXPECT_EQ(chip.sent[1].timeoutSeconds, 15);
}

// getDeviceInfo on an inactive record stores the header fields and marks the device active. The
// text getters give hex in lower case for the address, address and manufacturer, decimal for the
// type, and "true" for a nonzero state.
TEST(Device, StoresDeviceInformation) {
    ScriptedRequester chip;
    DeviceInfo info;
    info.state = 0x02;
    info.deviceType = 0x07;
    info.manufacturer = 0xBEEF;
    chip.answer(sig::DeviceInfo, deviceInfo(info));
    chip.answer(sig::EndpointInfo, endpointInfo(1, {}, {}, 0xC05E, 0x0210));
    auto result = newDevice(chip, kUdid, false);
    EXPECT_TRUE(chip.sent.empty()) << "an inactive new device sends nothing";
    EXPECT_FALSE(result.value.active);
    Device& d = result.value;
    // An Err tests true only when it holds an error, so ASSERT_FALSE here means the call
    // succeeded.
    ASSERT_FALSE(d.getDeviceInfo(chip));
    EXPECT_TRUE(d.state);
    EXPECT_EQ(d.deviceType, 7);
    EXPECT_EQ(d.manufacturerCode, 0xBEEF);
    EXPECT_EQ(d.ieee, 0x0807060504030201u);
    EXPECT_TRUE(d.active);
    EXPECT_EQ(d.GetAddress(), "0x1234");
    EXPECT_EQ(d.GetIeee(), "0x0807060504030201");
    EXPECT_EQ(d.GetManufacturerCode(), "0xbeef");
    EXPECT_EQ(d.GetDeviceType(), "7");
    EXPECT_EQ(d.GetState(), "true");
    // The endpoint is stored under its number. The profile and device ids are kept exactly as
    // received.
    const Endpoint& ep = d.Endpoints.at(1);
    EXPECT_EQ(ep.id, 1);
    EXPECT_EQ(ep.profileID, 0xC05E) << "stored as received, never compared";
    EXPECT_EQ(ep.deviceID, 0x0210);
    EXPECT_EQ(ep.GetEndpointProfile(), "0xc05e");
}

// A device-information answer passes only when its length matches its count. A wrong count fails
// before any endpoint is asked and logs one warning with the claimed count. A zero count is its
// own error, INVALID_VALUE.
TEST(Device, DeviceInformationLengthChecks) {
    struct Case {
        const char* name;
        Bytes response;
        const char* error;  // nullptr: success
        int warnedCount;    // -1: no line
        std::vector<std::uint8_t> interviewed;
    };
    DeviceInfo two;
    two.endpoints = {5, 3};
    DeviceInfo claimsOne = two;
    claimsOne.countOverride = 1;
    DeviceInfo claimsThree = two;
    claimsThree.countOverride = 3;
    DeviceInfo claimsMany = two;
    claimsMany.countOverride = 255;
    DeviceInfo none;
    none.endpoints = {};
    // Without endpoints the answer is 14 bytes. Dropping the count byte leaves 13, which is too
    // short even to hold a count.
    Bytes short13 = deviceInfo(none);
    short13.pop_back();
    // A nonzero status fails the whole answer whatever follows. Here 0x86 comes back as
    // UNSUPPORTED_ATTRIBUTE.
    Bytes failing = deviceInfo(two);
    failing[0] = 0x86;
    const Case cases[] = {
        {"two endpoints in 16 bytes", deviceInfo(two), nullptr, -1, {5, 3}},
        {"count 1 in 16 bytes", deviceInfo(claimsOne), "MALFORMED_COMMAND", 1, {}},
        {"count 3 in 16 bytes", deviceInfo(claimsThree), "MALFORMED_COMMAND", 3, {}},
        {"count 255 in 16 bytes", deviceInfo(claimsMany), "MALFORMED_COMMAND", 255, {}},
        {"no endpoint", deviceInfo(none), "INVALID_VALUE", -1, {}},
        {"13 bytes", short13, "MALFORMED_COMMAND", -1, {}},
        {"failure status", failing, "UNSUPPORTED_ATTRIBUTE", -1, {}},
        {"empty", {}, "MALFORMED_COMMAND", -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRequester chip;
        chip.answer(sig::DeviceInfo, c.response);
        // Endpoint answers are queued only for cases that should reach the endpoint stage, one per
        // id and in the order the chip will be asked.
        for (auto ep : c.interviewed) chip.answer(sig::EndpointInfo, endpointInfo(ep, {}));
        Device d;
        d.udid = kUdid;
        CapturedLog logs;
        Err err = d.getDeviceInfo(chip);
        EXPECT_EQ(err.text(), c.error ? c.error : "");
        EXPECT_EQ(static_cast<bool>(err), c.error != nullptr);
        // The active flag follows success alone. Every error case leaves the fresh record
        // inactive.
        EXPECT_EQ(d.active, c.error == nullptr);

        std::vector<std::uint8_t> asked;
        for (const auto& s : chip.sent)
            if (s.frame.signature() == sig::EndpointInfo) asked.push_back(s.frame.Data.at(2));
        EXPECT_EQ(asked, c.interviewed) << "endpoints in response order";

        auto lines = logs.parsed();
        // Apart from the count warning, length and status failures log nothing at the default
        // capture level.
        if (c.warnedCount < 0) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, "WARN");
            EXPECT_EQ(lines[0].message, "Endpoint count inconsistent with frame length");
            EXPECT_EQ(lines[0].fields.at("count"), std::to_string(c.warnedCount));
            EXPECT_EQ(lines[0].fields.at("service"), "ncp");
        }
    }
}

// A transport error is passed back unchanged. The returned record still has the address and the
// caller's active flag, and nothing is logged.
TEST(Device, TransportErrorIsReturnedAndNewDeviceStartsFresh) {
    ScriptedRequester chip;
    chip.fail(sig::DeviceInfo, "TIMEOUT");
    CapturedLog logs;
    auto result = newDevice(chip, kUdid, true);
    EXPECT_EQ(result.err.text(), "TIMEOUT");
    EXPECT_EQ(result.value.udid, kUdid);
    EXPECT_TRUE(result.value.active) << "the fresh record keeps the caller's flag";
    EXPECT_TRUE(logs.parsed().empty());
}

// Both a bare 0x7E status and a 0x7E status with a full body skip endpoint 242 with a warning. The
// interview then goes on to endpoint 1, and the device still succeeds and is stored active.
TEST(Device, NonHomeAutomationEndpointIsSkipped) {
    for (const Bytes& refusal : {Bytes{0x7E}, Bytes{0x7E, 0x01, 0x04, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00}}) {
        ScriptedRequester chip;
        DeviceInfo info;
        info.endpoints = {242, 1};
        chip.answer(sig::DeviceInfo, deviceInfo(info));
        chip.answer(sig::EndpointInfo, refusal);
        chip.answer(sig::EndpointInfo, endpointInfo(1, {0x0006}));
        chip.answer(sig::OnOffInfo, onOff());
        CapturedLog logs;
        auto result = newDevice(chip, kUdid, true);
        ASSERT_TRUE(result.ok()) << result.err.text();
        EXPECT_TRUE(result.value.active);
        EXPECT_EQ(result.value.Endpoints.count(242), 0u);
        EXPECT_EQ(result.value.Endpoints.count(1), 1u);
        const auto lines = logs.parsed();
        auto* warning = find(lines, "Not a home automation endpoint");
        ASSERT_NE(warning, nullptr);
        EXPECT_EQ(warning->level, "WARN");
        EXPECT_EQ(warning->fields.at("endpoint"), "242");
    }
}

// Unlike 0x7E, these endpoint answers stop the whole interview. Status 0x7D gives
// ENDPOINT_NOT_FOUND, and 7 bytes, one short of the 8-byte minimum, gives MALFORMED_COMMAND.
// Endpoint 2 is never asked, the device stays inactive, and nothing is logged.
TEST(Device, EndpointErrorStopsTheInterview) {
    struct Case {
        Bytes response;
        const char* error;
    };
    const Case cases[] = {
        {{0x7D}, "ENDPOINT_NOT_FOUND"}, {{0x00, 0x01, 0x04, 0x01, 0x00, 0x01, 0x00}, "MALFORMED_COMMAND"},  // 7 bytes
    };
    for (const auto& c : cases) {
        ScriptedRequester chip;
        DeviceInfo info;
        info.endpoints = {1, 2};
        chip.answer(sig::DeviceInfo, deviceInfo(info));
        chip.answer(sig::EndpointInfo, c.response);
        chip.answer(sig::EndpointInfo, endpointInfo(2, {}));
        Device d;
        d.udid = kUdid;
        CapturedLog logs;
        EXPECT_EQ(d.getDeviceInfo(chip).text(), c.error);
        EXPECT_FALSE(d.active);
        EXPECT_EQ(chip.sent.size(), 2u) << "endpoint 2 is not asked";
        EXPECT_TRUE(logs.parsed().empty());
    }
}

TEST(Device, ClusterListsMustMatchTheResponseLength) {
    // N = 1 (0x0402, not supported) and M = 1: exactly 12 data bytes.
    const Bytes good = endpointInfo(1, {0x0402}, {0x0019});
    // Layout of good: index 6 is the in-cluster count, 7–8 its id, index 9 the out-cluster count,
    // 10–11 its id.
    ASSERT_EQ(good.size(), 12u);
    Bytes shortByOne(good.begin(), good.end() - 1);
    Bytes longByOne = good;
    longByOne.push_back(0x00);
    Bytes hugeIn = good;
    hugeIn[6] = 200;  // in-cluster count far past the data
    Bytes hugeOut = good;
    hugeOut[9] = 255;
    // Nine bytes stop after the in-cluster id. Unlike a 7-byte answer, this is reported as
    // INCONSISTENT rather than MALFORMED_COMMAND.
    Bytes outMissing(good.begin(), good.begin() + 9);  // no out-cluster count byte
    struct Case {
        const char* name;
        Bytes response;
        const char* error;
    };
    const Case cases[] = {
        {"12 bytes", good, nullptr},
        {"no clusters, 8 bytes", endpointInfo(1, {}), nullptr},
        {"11 bytes", shortByOne, "INCONSISTENT"},
        {"13 bytes", longByOne, "INCONSISTENT"},
        {"in count 200", hugeIn, "INCONSISTENT"},
        {"out count 255", hugeOut, "INCONSISTENT"},
        {"no out count", outMissing, "INCONSISTENT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRequester chip;
        chip.answer(sig::EndpointInfo, c.response);
        Device d;
        d.udid = kUdid;
        // Capturing from Info upward keeps out the debug line logged for the unsupported 0x0402.
        // That way the good case also expects no lines.
        CapturedLog logs(log::Level::Info);
        Err err = d.getEndpointInfo(chip, 1);
        EXPECT_EQ(err.text(), c.error ? c.error : "");
        EXPECT_EQ(static_cast<bool>(err), c.error != nullptr);
        EXPECT_TRUE(logs.parsed().empty()) << "no line for inconsistent lists";
        // Even the good case sends only the endpoint request. 0x0402 is unsupported, and the
        // out-cluster 0x0019 is only counted.
        EXPECT_EQ(chip.sent.size(), 1u);
    }
}

// In-clusters are handled in list order. 0x0402 gets a debug line and no request, 0x0006 is asked
// and stored, and the out-cluster 0x0003 is neither asked nor stored.
TEST(Device, UnknownClusterIsSkippedAndSupportedOneStored) {
    ScriptedRequester chip;
    chip.answer(sig::EndpointInfo, endpointInfo(1, {0x0402, 0x0006}, {0x0003}));
    chip.answer(sig::OnOffInfo, onOff());
    Device d;
    d.udid = kUdid;
    CapturedLog logs;
    ASSERT_FALSE(d.getEndpointInfo(chip, 1));

    const auto& in = d.Endpoints.at(1).InClusters;
    ASSERT_EQ(in.size(), 1u);
    const auto& rec = std::get<OnOff>(in.at(0x0006));
    EXPECT_EQ(rec.onOff.OnTime, 10);
    EXPECT_TRUE(d.Endpoints.at(1).OutClusters.empty()) << "out-clusters are only checked";

    auto lines = logs.parsed();
    std::vector<std::string> messages;
    for (const auto& l : lines) messages.push_back(l.message);
    EXPECT_EQ(messages, (std::vector<std::string>{"Unknown cluster identifier", "Discovering ON/OFF attributes",
                                                  "Cluster data"}));
    EXPECT_EQ(lines[0].level, "DEBU");
    EXPECT_EQ(lines[0].fields.at("id"), "0x0402");
    EXPECT_EQ(lines[1].fields.size(), 1u) << "only the component field";
    // The stored record is logged through clusterText, so the log shows exactly what was kept.
    EXPECT_EQ(lines[2].fields.at("cluster"), clusterText(in.at(0x0006)));
}

// The first failing in-cluster ends the endpoint with FAILURE, so the queued Identify answer is
// never asked for. newDevice then drops every stored endpoint but keeps the caller's active flag.
TEST(Device, FailingClusterFailsTheEndpoint) {
    ScriptedRequester chip;
    chip.answer(sig::DeviceInfo, deviceInfo({}));
    chip.answer(sig::EndpointInfo, endpointInfo(1, {0x0006, 0x0003}));
    // On/Off is not answered: TIMEOUT.
    chip.answer(sig::IdentifyInfo, {0x00, 0x0A, 0x00});
    CapturedLog logs;
    auto result = newDevice(chip, kUdid, true);
    EXPECT_EQ(result.err.text(), "FAILURE");
    EXPECT_TRUE(result.value.active);
    EXPECT_TRUE(result.value.Endpoints.empty()) << "the partly filled record is dropped";
    EXPECT_EQ(chip.signatures(), (std::vector<std::uint16_t>{sig::DeviceInfo, sig::EndpointInfo, sig::OnOffInfo}));
    EXPECT_EQ(logs.messages("WARN"), (std::vector<std::string>{"Failed to discover light onoff attribute set"}));
}

// Called on an existing record, getDeviceInfo keeps what it stored before the failure. Endpoint 1
// is complete, endpoint 2 exists with no clusters, and the device stays inactive.
TEST(Device, RegisteredDeviceKeepsWhatAFailedInterviewStored) {
    ScriptedRequester chip;
    DeviceInfo info;
    info.endpoints = {1, 2};
    chip.answer(sig::DeviceInfo, deviceInfo(info));
    chip.answer(sig::EndpointInfo, endpointInfo(1, {0x0006}));
    chip.answer(sig::OnOffInfo, onOff());
    chip.answer(sig::EndpointInfo, endpointInfo(2, {0x0006}));  // its On/Off times out
    Device d;
    d.udid = kUdid;
    CapturedLog logs;
    EXPECT_EQ(d.getDeviceInfo(chip).text(), "FAILURE");
    EXPECT_EQ(logs.messages("WARN"), (std::vector<std::string>{"Failed to discover light onoff attribute set"}));
    EXPECT_FALSE(d.active);
    EXPECT_EQ(d.Endpoints.at(1).InClusters.count(0x0006), 1u);
    EXPECT_TRUE(d.Endpoints.at(2).InClusters.empty());
}

// Each listing of an id is a separate request. The map keeps the last record, so the state from
// the second answer, 0x01, wins.
TEST(Device, ClusterListedTwiceIsDiscoveredTwice) {
    ScriptedRequester chip;
    chip.answer(sig::EndpointInfo, endpointInfo(1, {0x0006, 0x0006}));
    chip.answer(sig::OnOffInfo, onOff(0x00));
    chip.answer(sig::OnOffInfo, onOff(0x01));
    Device d;
    d.udid = kUdid;
    ASSERT_FALSE(d.getEndpointInfo(chip, 1));
    EXPECT_EQ(chip.signatures(), (std::vector<std::uint16_t>{sig::EndpointInfo, sig::OnOffInfo, sig::OnOffInfo}));
    EXPECT_TRUE(std::get<OnOff>(d.Endpoints.at(1).InClusters.at(0x0006)).onOff.OnOffState) << "the second replaces";
}

// The second answer names endpoint 9 with a different profile and device id. Entry 1 keeps its
// first id, profile and device id, yet its On/Off record now holds the second answer's state.
TEST(Device, RepeatedInterviewKeepsEndpointButReplacesClusters) {
    ScriptedRequester chip;
    chip.answer(sig::EndpointInfo, endpointInfo(1, {0x0006}, {}, 0x0104, 0x0100));
    chip.answer(sig::OnOffInfo, onOff(0x00));
    chip.answer(sig::EndpointInfo, endpointInfo(9, {0x0006}, {}, 0xABCD, 0x0999));
    chip.answer(sig::OnOffInfo, onOff(0x01));
    Device d;
    d.udid = kUdid;
    ASSERT_FALSE(d.getEndpointInfo(chip, 1));
    ASSERT_FALSE(d.getEndpointInfo(chip, 1));
    const Endpoint& ep = d.Endpoints.at(1);
    EXPECT_EQ(ep.id, 1);
    EXPECT_EQ(ep.profileID, 0x0104);
    EXPECT_EQ(ep.deviceID, 0x0100);
    EXPECT_TRUE(std::get<OnOff>(ep.InClusters.at(0x0006)).onOff.OnOffState);
}

// Each supported in-cluster logs its own debug message and sends its own first request. That
// request's data is the address low byte first, then endpoint 3. With no answers queued, every
// cluster comes back Failed with no record.
TEST(Device, ClusterDispatch) {
    struct Case {
        std::uint16_t id;
        const char* message;
        std::uint16_t firstRequest;
    };
    const Case cases[] = {
        {0x0000, "Discovering BASIC attributes", 0x0300},
        {0x0003, "Discovering IDENTIFY attribute", 0x0400},
        {0x0004, "Discovering GROUP attributes", 0x0b00},
        {0x0006, "Discovering ON/OFF attributes", 0x0600},
        {0x0008, "Discovering LEVEL CONTROL attributes", 0x0700},
        {0x0101, "Discovering DOOR LOCK attributes", 0x0500},
        {0x0201, "Discovering THERMOSTAT attributes", 0x0800},
        {0x0300, "Discovering COLOR CONTROL attributes", 0x0a00},
        {0xEACC, "Discovering VARIZID attributes", 0x0900},  // authenticated: it asks
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        ScriptedRequester chip;  // silent: every constructor fails
        Device d;
        d.udid = kUdid;
        CapturedLog logs;
        auto info = d.getClusterInfo(chip, 3, c.id);
        EXPECT_EQ(info.kind, ClusterInfo::Kind::Failed);
        EXPECT_FALSE(info.record);
        ASSERT_FALSE(chip.sent.empty());
        EXPECT_EQ(chip.sent[0].frame.signature(), c.firstRequest);
        EXPECT_EQ(chip.sent[0].frame.Data, (Bytes{0x34, 0x12, 0x03}));
        auto lines = logs.parsed();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].level, "DEBU");
        EXPECT_EQ(lines[0].message, c.message);
    }
    // An id outside the dispatch list returns Unsupported without sending anything. It is logged
    // in lower-case hex, "0xfc00".
    ScriptedRequester chip;
    Device d;
    CapturedLog logs;
    auto info = d.getClusterInfo(chip, 1, 0xFC00);
    EXPECT_EQ(info.kind, ClusterInfo::Kind::Unsupported);
    EXPECT_TRUE(chip.sent.empty());
    EXPECT_EQ(logs.parsed().at(0).fields.at("id"), "0xfc00");
}

// For this manufacturer the first interview reads device information only. It leaves the device
// inactive and stores one placeholder endpoint, 1, with zero profile and device id and an
// unauthenticated Varizid record holding the address and endpoint.
TEST(Device, TwoStepInterviewOfVarizidManufacturer) {
    DeviceInfo info;
    info.manufacturer = kVarizidManufacturer;
    info.endpoints = {1, 2};

    // First interview: device information only.
    ScriptedRequester chip;
    chip.answer(sig::DeviceInfo, deviceInfo(info));
    auto result = newDevice(chip, kUdid, true);
    ASSERT_TRUE(result.ok()) << result.err.text();
    Device& d = result.value;
    EXPECT_EQ(chip.signatures(), (std::vector<std::uint16_t>{sig::DeviceInfo}));
    EXPECT_FALSE(d.active);
    ASSERT_EQ(d.Endpoints.size(), 1u);
    const Endpoint& placeholder = d.Endpoints.at(1);
    EXPECT_EQ(placeholder.id, 1);
    EXPECT_EQ(placeholder.profileID, 0);
    EXPECT_EQ(placeholder.deviceID, 0);
    ASSERT_EQ(placeholder.InClusters.size(), 1u);
    const auto& first = std::get<Varizid>(placeholder.InClusters.at(0xEACC));
    EXPECT_FALSE(first.Authed);
    EXPECT_EQ(first.udid, kUdid);
    EXPECT_EQ(first.endpoint, 1);

    // Second interview: the listed endpoints, Varizid first on each.
    chip.sent.clear();
    // The second interview asks every listed endpoint and requests the Varizid configuration
    // before the listed clusters. Endpoint 2 gets it even though it lists no clusters.
    chip.answer(sig::DeviceInfo, deviceInfo(info));
    chip.answer(sig::EndpointInfo, endpointInfo(1, {0x0006}, {}, 0x0104, 0x000A));
    chip.answer(sig::VarizidConfig, varizidConfig());
    chip.answer(sig::OnOffInfo, onOff());
    chip.answer(sig::EndpointInfo, endpointInfo(2, {}));
    chip.answer(sig::VarizidConfig, varizidConfig());
    ASSERT_FALSE(d.getDeviceInfo(chip));
    EXPECT_EQ(chip.signatures(), (std::vector<std::uint16_t>{sig::DeviceInfo, sig::EndpointInfo, sig::VarizidConfig,
                                                             sig::OnOffInfo, sig::EndpointInfo, sig::VarizidConfig}));
    EXPECT_TRUE(d.active);
    // Every queued answer was consumed, so nothing was asked in addition to or instead of the
    // expected sequence.
    EXPECT_EQ(chip.unused(), 0u);
    const auto& second = std::get<Varizid>(d.Endpoints.at(1).InClusters.at(0xEACC));
    EXPECT_TRUE(second.Authed);
    EXPECT_EQ(second.config.autoRelock, 1);
    // The placeholder entry keeps deviceID 0 although the answer said 0x000A. Only its clusters
    // are filled in.
    EXPECT_EQ(d.Endpoints.at(1).deviceID, 0) << "the placeholder endpoint is not refreshed";
    EXPECT_EQ(d.Endpoints.at(1).InClusters.count(0x0006), 1u);
    EXPECT_TRUE(std::get<Varizid>(d.Endpoints.at(2).InClusters.at(0xEACC)).Authed);
}

// A configuration answer that is too short fails the endpoint before On/Off is asked. It logs two
// warnings, the doorman one first.
TEST(Device, VarizidManufacturerWithFailingConfigurationFails) {
    ScriptedRequester chip;
    Device d;
    d.udid = kUdid;
    d.manufacturerCode = kVarizidManufacturer;
    chip.answer(sig::EndpointInfo, endpointInfo(1, {0x0006}));
    chip.answer(sig::VarizidConfig, {0x00, 0x00, 0x01});  // too short
    CapturedLog logs;
    EXPECT_EQ(d.getEndpointInfo(chip, 1).text(), "FAILURE");
    EXPECT_EQ(logs.messages("WARN"),
              (std::vector<std::string>{"Failed to discover doorman configuration attributes",
                                        "Failed to discover Varizid configuration attribute set"}));
    EXPECT_EQ(chip.signatures(), (std::vector<std::uint16_t>{sig::EndpointInfo, sig::VarizidConfig}));
}

// Keys come in a fixed order, and the address is a number. Endpoints are keyed by the ids in the
// answers (asked 2 gave 9, asked 5 gave 3) and listed in ascending id. In-clusters are keyed by
// four-digit lower-case hex, in ascending order.
TEST(DeviceJson, RegistryForm) {
    ScriptedRequester chip;
    DeviceInfo info;
    info.endpoints = {2, 5};
    chip.answer(sig::DeviceInfo, deviceInfo(info));
    // The response's endpoint id need not be the number asked for.
    chip.answer(sig::EndpointInfo, endpointInfo(9, {0x0006, 0x0003}));
    chip.answer(sig::OnOffInfo, onOff());
    chip.answer(sig::IdentifyInfo, {0x00, 0x0A, 0x00});
    chip.answer(sig::EndpointInfo, endpointInfo(3, {}));
    auto result = newDevice(chip, kUdid, true);
    ASSERT_TRUE(result.ok()) << result.err.text();
    auto j = result.value.toJson();

    std::vector<std::string> keys;
    for (const auto& item : j.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"udid", "state", "active", "deviceType", "manufacturerCode", "ieee",
                                              "endpoints"}));
    EXPECT_EQ(j["udid"], 4660);
    EXPECT_EQ(j["state"], true);
    EXPECT_EQ(j["active"], true);
    EXPECT_EQ(j["ieee"], "0x0807060504030201");
    ASSERT_EQ(j["endpoints"].size(), 2u);
    EXPECT_EQ(j["endpoints"][0]["id"], 3) << "sorted by id";
    EXPECT_EQ(j["endpoints"][1]["id"], 9);
    const auto& ep = j["endpoints"][1];
    EXPECT_EQ(ep["profileID"], 0x0104);
    EXPECT_EQ(ep["deviceID"], 0x0100);
    std::vector<std::string> clusterKeys;
    for (const auto& item : ep["inClusters"].items()) clusterKeys.push_back(item.key());
    EXPECT_EQ(clusterKeys, (std::vector<std::string>{"0x0003", "0x0006"}));
    EXPECT_EQ(ep["inClusters"]["0x0003"]["identifyTime"], 10);
    EXPECT_EQ(ep["inClusters"]["0x0006"]["onOff"]["OnTime"], 10);
    EXPECT_TRUE(j["endpoints"][0]["inClusters"].empty());
}

}  // namespace
}  // namespace mp::ncp
