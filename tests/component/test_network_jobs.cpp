// Network discovery and the device jobs of the NCP worker against the
// emulated chip and its simulated network (meshprobe-emu --network), over a
// pseudo-terminal with shortened protocol seconds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ncp/service/device.h"
#include "ncp/service/job_progress.h"
#include "ncp/service/ncp_worker.h"
#include "ncp/service/network.h"
#include "ncp/service/service_parts.h"
#include "support/captured_log.h"
#include "support/emulator.h"
#include "support/scripted_requester.h"
#include "support/temp_dir.h"
#include "support/temp_file.h"

using namespace std::chrono_literals;
using mp::ncp::Device;
using mp::ncp::Job;
using mp::ncp::JobKind;
using mp::ncp::NcpWorker;
using mp::ncp::ServiceOptions;
using mp::ncp::ServiceParts;
using mp::test::CapturedLog;
using mp::test::Emulator;
using mp::test::LogLine;
using json = nlohmann::json;

namespace {

// Path of the shipped scenario, built at compile time from the source-tree macro. Its devices and
// the in-cluster records they should end up with are listed in kHome below.
const std::string kHomeScenario = MP_SOURCE_DIR "/tools/meshprobe-emu/scenarios/home.json";

// A scenario written to a temporary file for the emulator's --network.
struct ScenarioFile : mp::test::TempFile {
    // The JSON is written with two-space indents under the name scenario.json. The object must
    // outlive the Rig built from its path, because the emulator reads and checks the scenario when
    // it starts.
    explicit ScenarioFile(const json& doc) : TempFile(doc.dump(2), "scenario.json") {}
};

// One protocol second is 40 ms: the 5 s network request times out after
// 0.2 s, the 10 s device request after 0.4 s.
ServiceOptions fastOptions(const std::string& device, mp::ncp::JobObserver* observer) {
    ServiceOptions o;
    o.device = device;
    o.link.second = 40ms;
    // Not owned: Rig passes its own JobProgress, so the worker's job reports reach the object that
    // waitIdle polls.
    o.observer = observer;
    return o;
}

// The emulated chip with a network, and the service's parts over it, whose
// jobs are followed. The tests open the port and start the NCP worker.
struct Rig {
    // Starts the emulator at once. Callers check emu.ok() before open(), because a rejected
    // scenario stops the emulator and there is then no port to open.
    explicit Rig(const std::string& scenario) : emu({"--network", scenario}) {}
    bool open() {
        // ServiceParts::open yields the parts and an error together. The parts are moved in either
        // way, and the result tells whether the error was empty.
        auto [opened, err] = ServiceParts::open(fastOptions(emu.path(), &progress));
        // Tests ASSERT on the return value before touching parts, so a failed open never reaches
        // startWorker.
        parts = std::move(opened);
        return !err;
    }
    void startWorker() {
        // Dereferences parts, so open() must have succeeded first. The worker consumes ncpQueue
        // and drives firmware and network. Tests that call nwkDiscovery directly never start it,
        // so queued jobs stay in the queue for drain().
        worker = std::make_unique<NcpWorker>(parts->ncpQueue, parts->firmware, parts->network);
        worker->start();
    }
    // Returns false if the worker has not gone idle within the bound. Callers ASSERT on it so a
    // hung job fails the test instead of blocking it.
    bool waitIdle(std::chrono::milliseconds bound) { return progress.waitIdle(bound); }
    // Members are destroyed in reverse declaration order: the worker first, then the parts, the
    // emulator and, last, the progress it reports to.
    mp::ncp::JobProgress progress;  // outlives the worker
    Emulator emu;
    std::unique_ptr<ServiceParts> parts;
    std::unique_ptr<NcpWorker> worker;  // stops before the parts go
};

// A device with one home-automation endpoint carrying an On/Off cluster
// (the built-in answer of the emulator serves its attribute set).
json plainDevice(const std::string& address) {
    // Tests copy this device and add faults or a listed flag. The attribute sets come from the
    // emulator's built-in answers, so no answers key is needed.
    return {{"address", address},
            {"manufacturerCode", "0x1234"},
            {"ieee", "0x0011223344556677"},
            {"endpoints", json::array({{{"id", 1}, {"deviceID", "0x0100"}, {"inClusters", json::array({"0x0006"})}}})}};
}

// Empties the NCP queue by hand when no worker runs. The size check comes before each take, so
// take is never called on an empty queue. The predicate always returns false, and remaining is an
// out-parameter this helper ignores.
std::vector<Job> drain(ServiceParts& parts) {
    std::vector<Job> jobs;
    std::size_t remaining = 0;
    while (parts.ncpQueue.size() > 0) jobs.push_back(*parts.ncpQueue.take([] { return false; }, remaining));
    return jobs;
}

std::vector<std::shared_ptr<const mp::ncp::Message>> takeReports(ServiceParts& parts) {
    std::vector<std::shared_ptr<const mp::ncp::Message>> out;
    while (auto r = parts.reports.take(0ms)) out.push_back(*r);
    return out;
}

mp::ncp::DeviceRef reportedDevice(const mp::ncp::Message& m) {
    // device.leave reports carry no value, so this returns nullptr for them. std::any_cast throws
    // std::bad_any_cast if Val holds anything other than a DeviceRef.
    if (!m.Val.has_value()) return nullptr;
    return std::any_cast<mp::ncp::DeviceRef>(m.Val);
}

std::vector<LogLine> withMessage(const CapturedLog& log, const std::string& message) {
    std::vector<LogLine> out;
    // Exact match on the message text only. Fields are compared by the caller.
    for (auto& l : log.parsed())
        if (l.message == message) out.push_back(std::move(l));
    return out;
}

// Index of the first trace line that starts with text, or -1.
long traceIndex(const std::vector<std::string>& trace, const std::string& text) {
    for (std::size_t i = 0; i < trace.size(); ++i)
        if (trace[i].rfind(text, 0) == 0) return static_cast<long>(i);
    return -1;
}

// ---------------------------------------------------------------------------
// Scenario files are checked when the emulator starts: a mistake stops it
// with status 2 (a bad command line) instead of answering something else.

struct BadScenario {
    // Used as the parameterized test's name suffix, so it must be a valid gtest name: letters,
    // digits and underscores only.
    const char* name;
    // Written to the file verbatim, including text that is not valid JSON.
    std::string text;
};

class ScenarioCheck : public testing::TestWithParam<BadScenario> {};

TEST_P(ScenarioCheck, StopsTheEmulator) {
    const auto& c = GetParam();
    const std::string dir = mp::test::makeTempDir("mp-scenario-");
    // The temporary ofstream flushes and closes at the end of this statement, before the emulator
    // reads the file.
    std::ofstream(dir + "/s.json") << c.text;
    Emulator emu({"--network", dir + "/s.json"});
    EXPECT_FALSE(emu.ok());
    // Exit status 2 is the emulator's bad-command-line status, so a rejected scenario is reported
    // like a bad argument.
    EXPECT_EQ(emu.stop(), 2);
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the test.
    std::filesystem::remove_all(dir, ec);
}

// Each case breaks one rule. notJson is cut off mid-document. unknownKey misspells "channel".
// Address 0 and 0x8001 (bit 15 set) are refused. addressTwice gives 1 once as a number and once as
// "0x0001", so the two spellings compare equal. oddHex has an odd digit count. u16TooLarge is
// 0xFFFF + 1. The text is 4 characters in a size of 3. One fault is both silent and a status, and
// another has no request. A network fault names another request. tooManyEntries lists 120 entries.
INSTANTIATE_TEST_SUITE_P(
    Files, ScenarioCheck,
    testing::Values(
        BadScenario{"notJson", "{\"network\": "}, BadScenario{"unknownKey", R"({"network": {"channnel": 11}})"},
        BadScenario{"addressZero", R"({"devices": [{"address": 0}]})"},
        BadScenario{"addressWithBit15", R"({"devices": [{"address": "0x8001"}]})"},
        BadScenario{"addressTwice", R"({"devices": [{"address": 1}, {"address": "0x0001"}]})"},
        BadScenario{"oddHex", R"({"devices": [{"address": 1, "answers": {"0x0600": "0f 1"}}]})"},
        BadScenario{"notAnAttributeSet", R"({"devices": [{"address": 1, "answers": {"0x0605": ""}}]})"},
        BadScenario{"u16TooLarge", R"({"devices": [{"address": 1, "answers": {"0x0400": [{"u16": 65536}]}}]})"},
        BadScenario{"textLongerThanSize",
                    R"({"devices": [{"address": 1, "answers": {"0x0300": [{"text": "Acme", "size": 3}]}}]})"},
        BadScenario{"faultWithTwoKinds",
                    R"({"devices": [{"address": 1, "faults": [{"request": "0x0200", "silent": true, "status": 1}]}]})"},
        BadScenario{"faultWithoutRequest", R"({"devices": [{"address": 1, "faults": [{"silent": true}]}]})"},
        BadScenario{"networkFaultOnOtherRequest",
                    R"({"network": {"faults": [{"request": "0x0200", "silent": true}]}})"},
        BadScenario{
            "tooManyEntries",
            R"({"network": {"entries": [1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55,56,57,58,59,60,61,62,63,64,65,66,67,68,69,70,71,72,73,74,75,76,77,78,79,80,81,82,83,84,85,86,87,88,89,90,91,92,93,94,95,96,97,98,99,100,101,102,103,104,105,106,107,108,109,110,111,112,113,114,115,116,117,118,119,120]}})"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ScenarioCheckFile, MissingFileStopsTheEmulator) {
    // A scenario path that cannot be read is also a command-line error: status 2.
    Emulator emu({"--network", "/nonexistent/scenario.json"});
    EXPECT_FALSE(emu.ok());
    EXPECT_EQ(emu.stop(), 2);
}

// ---------------------------------------------------------------------------
// Network information and the summary line.

struct NetworkInfoCase {
    const char* name;
    json network;                                // the scenario's "network" object
    std::string error;                           // expected error text; empty: success
    std::vector<std::uint16_t> jobs;             // udid of the queued "device.new" jobs, in order
    std::optional<std::string> count;            // "Devices in network" count, if that line is expected
    std::map<std::string, std::string> summary;  // fields of "Network information"
};

class NetworkInfo : public testing::TestWithParam<NetworkInfoCase> {};

TEST_P(NetworkInfo, Discovery) {
    const auto& c = GetParam();
    // Only the "network" object is set, with no devices, so just the discovery request is
    // exercised.
    ScenarioFile scenario(json{{"network", c.network}});
    Rig rig(scenario.path());
    ASSERT_TRUE(rig.emu.ok()) << rig.emu.error();
    // Started before the discovery runs, so the count and summary lines it logs are captured.
    CapturedLog log;
    ASSERT_TRUE(rig.open());

    // Called directly with no worker: the device.new jobs it queues stay in ncpQueue for drain()
    // to inspect.
    auto err = rig.parts->network.nwkDiscovery();
    EXPECT_EQ(bool(err), !c.error.empty());
    // On success the error's text is empty, which matches the empty expected text.
    EXPECT_EQ(err.text(), c.error);

    auto jobs = drain(*rig.parts);
    std::vector<std::uint16_t> udids;
    for (const auto& j : jobs) {
        udids.push_back(j.udid);
        EXPECT_EQ(j.kind, JobKind::DeviceNew);
        // Compares pointers: each queued job refers to the record the discovery stored in info.
        EXPECT_EQ(j.nwk, rig.parts->info.network());  // the discovered record, not a copy
        EXPECT_EQ(j.ep, 0);
        EXPECT_EQ(j.retries, 0);
    }
    EXPECT_EQ(udids, c.jobs);

    auto devices = withMessage(log, "Devices in network");
    if (c.count) {
        ASSERT_EQ(devices.size(), 1u);
        // The count line is debug level and carries only count and service.
        EXPECT_EQ(devices[0].level, "DEBU");
        EXPECT_EQ(devices[0].fields, (std::map<std::string, std::string>{{"count", *c.count}, {"service", "ncp"}}));
    } else {
        EXPECT_TRUE(devices.empty());
    }

    auto summary = withMessage(log, "Network information");
    if (!c.error.empty()) {
        // A failed discovery logs no summary and leaves info without a network record.
        EXPECT_TRUE(summary.empty());
        EXPECT_EQ(rig.parts->info.network(), nullptr);  // no record is made
        return;
    }
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].level, "INFO");
    auto expected = c.summary;
    // Every service line carries service=ncp, so it is added rather than repeated in each case.
    expected["service"] = "ncp";
    EXPECT_EQ(summary[0].fields, expected);
}

// Traced cases. The first case logs count 3 from the count byte yet queues nothing, because its
// entry list is empty. With state 3 ("network updating"), neither the count line nor the jobs
// appear, even with two entries. Entry 0x0000 is skipped, while 0x8005 is queued with bit 15 kept.
// ieee 31 prints as "0x0000001f", so MAC has at least eight hex digits, and panID 7 prints as
// "0x0007". Without a count key, the logged count equals the number of entries (3, then 1).
INSTANTIATE_TEST_SUITE_P(
    Chip, NetworkInfo,
    testing::Values(
        NetworkInfoCase{"sixteenBytesQueueNothing",
                        {{"ieee", "0x8877665544332211"},
                         {"udid", "0x0000"},
                         {"panID", "0x1234"},
                         {"channel", 11},
                         {"state", 2},
                         {"count", 3},
                         {"entries", json::array()}},
                        "",
                        {},
                        "3",
                        {{"channel", "11"},
                         {"PANID", "0x1234"},
                         {"MAC", "0x8877665544332211"},
                         {"address", "0x0000"},
                         {"state", "network open"}}},
        NetworkInfoCase{"updatingStopsBeforeTheCount",
                        {{"ieee", 31},
                         {"udid", "0xabcd"},
                         {"panID", 7},
                         {"channel", 26},
                         {"state", 3},
                         {"entries", json::array({"0x1234", "0x2345"})}},
                        "",
                        {},
                        std::nullopt,
                        {{"channel", "26"},
                         {"PANID", "0x0007"},
                         {"MAC", "0x0000001f"},
                         {"address", "0xabcd"},
                         {"state", "network updating"}}},
        NetworkInfoCase{"zeroEntrySkippedOthersInOrderUnmasked",
                        {{"ieee", "0x00124b0001abcdef"},
                         {"panID", "0x1a62"},
                         {"channel", 15},
                         {"state", 1},
                         {"entries", json::array({"0x0000", "0x1234", "0x8005"})}},
                        "",
                        {0x1234, 0x8005},
                        "3",
                        {{"channel", "15"},
                         {"PANID", "0x1a62"},
                         {"MAC", "0x124b0001abcdef"},
                         {"address", "0x0000"},
                         {"state", "network close"}}},
        NetworkInfoCase{"oddTrailingByteIgnored",
                        {{"ieee", 1}, {"state", 0}, {"entries", json::array({"0x1234"})}, {"trailing", "56"}},
                        "",
                        {0x1234},
                        "1",
                        {{"channel", "11"},
                         {"PANID", "0x0000"},
                         {"MAC", "0x00000001"},
                         {"address", "0x0000"},
                         {"state", "no network"}}},
        NetworkInfoCase{"countByteDisagreesWithEntries",
                        {{"state", 7}, {"count", 9}, {"entries", json::array({"0x0042", "0x0043"})}},
                        "",
                        {0x0042, 0x0043},
                        "9",
                        {{"channel", "11"},
                         {"PANID", "0x0000"},
                         {"MAC", "0x00000000"},
                         {"address", "0x0000"},
                         {"state", "unknown"}}},
        NetworkInfoCase{
            "statusMalformed", {{"faults", json::array({{{"status", "0x80"}}})}}, "MALFORMED_COMMAND", {}, {}, {}},
        NetworkInfoCase{"statusFailure", {{"faults", json::array({{{"status", "0x01"}}})}}, "FAILURE", {}, {}, {}},
        NetworkInfoCase{
            "fifteenBytes", {{"faults", json::array({{{"truncate", 15}}})}}, "MALFORMED_COMMAND", {}, {}, {}},
        NetworkInfoCase{"silentChip", {{"faults", json::array({{{"silent", true}}})}}, "TIMEOUT", {}, {}, {}}),
    [](const auto& p) { return std::string(p.param.name); });

// A later discovery refreshes the same record, keeps its registry and lists
// the devices again; a failing one changes nothing and queues nothing.
TEST(NetworkInfoRefresh, KeepsTheRecordAndItsRegistry) {
    // The fault's skip of 2 lets the first two discoveries through and answers the third with
    // status 0x80.
    ScenarioFile scenario(json{{"network",
                                {{"panID", "0x1a62"},
                                 {"channel", 15},
                                 {"entries", json::array({"0x1234"})},
                                 {"faults", json::array({{{"status", "0x80"}, {"skip", 2}}})}}}});
    Rig rig(scenario.path());
    ASSERT_TRUE(rig.emu.ok()) << rig.emu.error();
    CapturedLog log;
    ASSERT_TRUE(rig.open());

    ASSERT_FALSE(rig.parts->network.nwkDiscovery());
    auto nwk = rig.parts->info.network();
    ASSERT_NE(nwk, nullptr);
    EXPECT_EQ(drain(*rig.parts).size(), 1u);
    // A hand-made registry entry and a changed panID let the next discovery show what it keeps and
    // what it overwrites.
    nwk->store(0x0042, std::make_shared<Device>());
    nwk->panID = 0xBEEF;

    ASSERT_FALSE(rig.parts->network.nwkDiscovery());
    // Refreshing updates the existing shared record in place instead of replacing it, so pointers
    // held elsewhere stay current.
    EXPECT_EQ(rig.parts->info.network(), nwk);  // the same record
    EXPECT_EQ(nwk->panID, 0x1a62);              // refreshed from the chip
    EXPECT_NE(nwk->find(0x0042), nullptr);      // registry untouched
    // The single listed entry is queued again on each successful discovery, even though the first
    // job was drained and never run.
    auto again = drain(*rig.parts);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].udid, 0x1234);

    // Reset, so that a write by the failing discovery would show.
    nwk->panID = 0xBEEF;
    EXPECT_EQ(rig.parts->network.nwkDiscovery().text(), "MALFORMED_COMMAND");
    EXPECT_EQ(rig.parts->info.network(), nwk);
    EXPECT_EQ(nwk->panID, 0xBEEF);  // a rejected answer changes nothing
    EXPECT_NE(nwk->find(0x0042), nullptr);
    EXPECT_TRUE(drain(*rig.parts).empty());
    // Two summaries: one per successful discovery, none for the rejected third.
    EXPECT_EQ(log.count("Network information"), 2u);
}

// ---------------------------------------------------------------------------
// The whole interview of the shipped scenario through the NCP worker.

struct ExpectedDevice {
    std::uint16_t address;
    bool active;
    // Endpoint id to the set of in-cluster ids stored for it. An endpoint with no stored clusters
    // maps to an empty set.
    std::map<std::uint8_t, std::set<std::uint16_t>> clusters;  // endpoint -> in-cluster records
};

// Unsupported clusters are left out of the record but logged as unknown. The Green Power endpoint
// 242 gets a warning and no record.
const std::vector<ExpectedDevice> kHome = {
    {0x1001, true, {{1, {0x0000, 0x0003, 0x0004, 0x0006}}}},
    {0x1002, true, {{11, {0x0000, 0x0003, 0x0004, 0x0006, 0x0008}}}},
    {0x1003, true, {{11, {0x0000, 0x0006, 0x0008, 0x0300}}}},
    {0x1004, true, {{1, {0x0000, 0x0101}}}},
    {0x1005, true, {{1, {0x0000, 0x0201}}}},
    {0x1006, true, {{1, {0x0000}}}},   // 0x0402 and 0x0001 are not supported
    {0x1007, false, {{1, {0xEACC}}}},  // 0x1337: placeholder after the first interview
    {0x1008, true, {{1, {0x0006}}}},   // endpoint 242 is outside home automation
    {0x1009, false, {}},               // listed inactive: bare record
};

template <class Record>
const Record& cluster(const Device& d, std::uint8_t ep, std::uint16_t id) {
    // at() throws std::out_of_range for a missing endpoint or cluster, and std::get throws
    // std::bad_variant_access if the cluster was decoded as another record type. Either way the
    // test fails instead of reading the wrong record.
    return std::get<Record>(d.Endpoints.at(ep).InClusters.at(id));
}

TEST(HomeScenario, InterviewThroughTheWorker) {
    Rig rig(kHomeScenario);
    ASSERT_TRUE(rig.emu.ok()) << rig.emu.error();
    CapturedLog log;
    ASSERT_TRUE(rig.open());
    // Only the discovery is queued. The worker then runs the device.new jobs the discovery itself
    // queues, so every interview below runs through the worker.
    rig.parts->ncpQueue.push(Job{nullptr, JobKind::NwkDiscovery, 0, 0, 0});
    rig.startWorker();
    // Nine interviews at 40 ms per protocol second. The wide bound only matters if something
    // hangs.
    ASSERT_TRUE(rig.waitIdle(20s));

    auto summary = withMessage(log, "Network information");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].fields, (std::map<std::string, std::string>{{"channel", "15"},
                                                                     {"PANID", "0x1a62"},
                                                                     {"MAC", "0x124b0001abcdef"},
                                                                     {"address", "0x0000"},
                                                                     {"state", "network open"},
                                                                     {"service", "ncp"}}));
    EXPECT_EQ(log.matching({"Processing NCP's internal job", "job=nwk.discovery", "attempts=1"}).size(), 1u);
    // One first attempt per listed device, including the inactive 0x1009.
    EXPECT_EQ(log.matching({"Processing NCP's internal job", "job=device.new", "attempts=1"}).size(), kHome.size());
    // No second attempt means no interview failed.
    EXPECT_EQ(log.count("attempts=2"), 0u);  // nothing failed
    EXPECT_EQ(log.count("WARN"), 1u);        // the Green Power endpoint only
    EXPECT_EQ(log.matching({"WARN", "Not a home automation endpoint", "endpoint=242"}).size(), 1u);
    EXPECT_EQ(log.matching({"Unknown cluster identifier", "id=0x0402"}).size(), 1u);
    EXPECT_EQ(log.matching({"Unknown cluster identifier", "id=0x0001"}).size(), 1u);

    auto nwk = rig.parts->info.network();
    ASSERT_NE(nwk, nullptr);
    auto registry = nwk->snapshot();
    ASSERT_EQ(registry.size(), kHome.size());
    for (const auto& e : kHome) {
        SCOPED_TRACE(testing::Message() << "device 0x" << std::hex << e.address);
        auto d = nwk->find(e.address);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->udid, e.address);
        EXPECT_EQ(d->active, e.active);
        std::map<std::uint8_t, std::set<std::uint16_t>> found;
        for (const auto& [id, ep] : d->Endpoints)
            for (const auto& [cid, rec] : ep.InClusters) found[id].insert(cid);
        // Endpoints that kept no clusters still appear, as empty sets, so the comparison also
        // checks the endpoint list itself.
        for (const auto& [id, ep] : d->Endpoints) found.try_emplace(id);
        EXPECT_EQ(found, e.clusters);
        // Only interviewed devices carry the chip's device information.
        EXPECT_EQ(d->ieee != 0, e.address != 0x1009);
    }
    // An inactive listing asks the chip nothing; the 0x1337 lock only gave
    // its device information.
    EXPECT_EQ(rig.emu.countTrace("device-info 0x1009"), 0u);
    // One device-info request and no endpoint requests: the 0x1337 device stops after its device
    // information on a first listing.
    EXPECT_EQ(rig.emu.countTrace("device-info 0x1007"), 1u);
    EXPECT_EQ(rig.emu.countTrace("endpoint-info 0x1007"), 0u);

    // One report per job that asked for an active device, with the stored
    // record; the inactive listing reports nothing.
    std::set<std::uint16_t> reported;
    for (const auto& r : takeReports(*rig.parts)) {
        EXPECT_EQ(r->Type, "device.report");
        EXPECT_EQ(r->Endpoint, 0);
        // The report carries the very record stored in the registry, compared by pointer.
        EXPECT_EQ(reportedDevice(*r), nwk->find(r->Udid));
        reported.insert(r->Udid);
    }
    EXPECT_EQ(reported, (std::set<std::uint16_t>{0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1006, 0x1007, 0x1008}));
    for (auto a : {0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1006, 0x1007, 0x1008, 0x1009}) {
        // Log fields hold addresses in decimal: std::to_string(0x1001) is "4097".
        EXPECT_EQ(log.matching({"Device instance created", "address=" + std::to_string(a)}).size(), 1u) << a;
        EXPECT_EQ(log.matching({"Device discovery complete", "address=" + std::to_string(a)}).size(),
                  a == 0x1009 ? 0u : 1u);
    }

    // The scenario's answers decode to the documented values.
    const auto& plug = *nwk->find(0x1001);
    const auto& basic = cluster<mp::ncp::Basic>(plug, 1, 0x0000);
    EXPECT_EQ(basic.manufacturerName, "Acme");
    EXPECT_EQ(basic.modelIdentifier, "Smart Plug SP-1");
    EXPECT_EQ(basic.swBuildID, "1.0.4");
    const auto& onOff = cluster<mp::ncp::OnOff>(plug, 1, 0x0006);
    EXPECT_EQ(onOff.onOff.OnTime, 10);
    EXPECT_EQ(onOff.onOff.OffWaitTime, 20);
    EXPECT_EQ(onOff.onOff.StartUpOnOff, 255);
    EXPECT_EQ(cluster<mp::ncp::Group>(plug, 1, 0x0004).groupList, (std::vector<std::uint16_t>{1, 2}));

    const auto& level = cluster<mp::ncp::LevelControl>(*nwk->find(0x1002), 11, 0x0008);
    // Thirteen decoded capabilities for endpoint 11's Level Control.
    EXPECT_EQ(level.capabilities.size(), 13u);
    EXPECT_EQ(level.levelControl.CurrentLevel, 200);

    const auto& color = cluster<mp::ncp::Color>(*nwk->find(0x1003), 11, 0x0300);
    EXPECT_TRUE(color.HasCapability("ColorCapabilities"));
    EXPECT_TRUE(color.HasCapability("WhitePointX"));
    EXPECT_EQ(color.ccapabilities.size(), 5u);
    EXPECT_EQ(color.ColorPrimaries.NumberOfPrimaries, 3);

    const auto& lock = cluster<mp::ncp::DoorLock>(*nwk->find(0x1004), 1, 0x0101);
    EXPECT_EQ(lock.settings.language, "en");
    EXPECT_EQ(lock.alarm.rfidProgrammingEventMask, 0x1234);
    EXPECT_TRUE(lock.HasCapability("DoorState"));

    const auto& tstat = cluster<mp::ncp::Thermostat>(*nwk->find(0x1005), 1, 0x0201);
    EXPECT_EQ(tstat.info.localTemp, 2150);
    // Negative values such as -320 and -50 show these fields are decoded as signed.
    EXPECT_EQ(tstat.info.outdoorTemp, -320);
    EXPECT_EQ(tstat.setpoint.changeAmount, -50);
    EXPECT_TRUE(tstat.HasCapability("SystemMode"));
    EXPECT_TRUE(tstat.HasCapability("ACCapacityFormat"));

    const auto& placeholder = cluster<mp::ncp::Varizid>(*nwk->find(0x1007), 1, 0xEACC);
    // On a first listing, the 0x1337 device's placeholder cluster is not authenticated.
    EXPECT_FALSE(placeholder.Authed);
}

// ---------------------------------------------------------------------------
// Retries of failed interviews.

// Pairs each "Processing NCP's internal job" line of a "device.new" job with
// the address of the "Device parameters" line that follows it.
std::vector<std::pair<std::uint16_t, int>> attempts(const CapturedLog& log) {
    std::vector<std::pair<std::uint16_t, int>> out;
    // Reset after each match, so a "Device parameters" line with no job line just before it is
    // never counted.
    int pending = 0;  // attempt number of the job line just seen; 0: none
    for (const auto& l : log.parsed()) {
        // Only device.new lines set pending, so nwk.discovery lines are ignored. fields.at throws
        // if the line has no job or attempts field.
        if (l.message == "Processing NCP's internal job" && l.fields.at("job") == "device.new")
            pending = std::stoi(l.fields.at("attempts"));
        if (l.message == "Device parameters" && pending > 0) {
            // The address field is decimal, for example "8193" for 0x2001.
            out.emplace_back(static_cast<std::uint16_t>(std::stoul(l.fields.at("address"))), pending);
            pending = 0;
        }
    }
    return out;
}

TEST(Retries, FailedInterviewsGoToTheBackOfTheQueueAtMostThreeTimes) {
    json refused = plainDevice("0x2001");
    // Every device-info request for 0x2001 is refused with status 0x01, so all three attempts
    // fail.
    refused["faults"] = json::array({{{"request", "0x0200"}, {"status", "0x01"}}});
    json slowOnce = plainDevice("0x2002");
    // times 1 makes only the first request silent. It times out after 0.4 s, and the second
    // attempt succeeds.
    slowOnce["faults"] = json::array({{{"request", "0x0200"}, {"silent", true}, {"times", 1}}});
    json brokenCluster = plainDevice("0x2003");
    // Every On/Off attribute-set answer for endpoint 1 is cut to 5 bytes, so the interview fails
    // after device-info and endpoint-info.
    brokenCluster["faults"] = json::array({{{"request", "0x0600"}, {"endpoint", 1}, {"truncate", 5}}});
    ScenarioFile scenario(
        json{{"network", {{"panID", 1}}}, {"devices", json::array({refused, slowOnce, brokenCluster})}});

    Rig rig(scenario.path());
    ASSERT_TRUE(rig.emu.ok()) << rig.emu.error();
    CapturedLog log;
    ASSERT_TRUE(rig.open());
    rig.parts->ncpQueue.push(Job{nullptr, JobKind::NwkDiscovery, 0, 0, 0});
    rig.startWorker();
    ASSERT_TRUE(rig.waitIdle(10s));

    // Each retry runs after the jobs already waiting; the third failure is the last.
    EXPECT_EQ(
        attempts(log),
        (std::vector<std::pair<std::uint16_t, int>>{
            {0x2001, 1}, {0x2002, 1}, {0x2003, 1}, {0x2001, 2}, {0x2002, 2}, {0x2003, 2}, {0x2001, 3}, {0x2003, 3}}));
    EXPECT_EQ(rig.emu.countTrace("device-info 0x2001"), 3u);
    // Two requests: the silent one and the answered one.
    EXPECT_EQ(rig.emu.countTrace("device-info 0x2002"), 2u);
    EXPECT_EQ(rig.emu.countTrace("attribute-set 0x0600 0x2003/1"), 3u);
    EXPECT_EQ(log.matching({"Failed to discover light onoff attribute set", "MALFORMED_COMMAND"}).size(), 3u);

    auto nwk = rig.parts->info.network();
    ASSERT_NE(nwk, nullptr);
    auto registry = nwk->snapshot();
    // Devices that fail every attempt leave no record. Only 0x2002 was created and reported.
    ASSERT_EQ(registry.size(), 1u);
    ASSERT_TRUE(registry.count(0x2002));
    EXPECT_TRUE(registry.at(0x2002)->active);
    EXPECT_EQ(log.count("Device instance created"), 1u);

    auto reports = takeReports(*rig.parts);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]->Udid, 0x2002);
}

// ---------------------------------------------------------------------------
// Registry states driven by queued jobs.

class RegistryStates : public testing::Test {
protected:
    void SetUp() override {
        json device = plainDevice("0x3001");
        // Not listed, and the entries array is empty, so the discovery in SetUp queues nothing.
        device["listed"] = false;  // the jobs below are queued by hand
        scenario_ = std::make_unique<ScenarioFile>(
            json{{"network", {{"entries", json::array()}}}, {"devices", json::array({device})}});
        rig_ = std::make_unique<Rig>(scenario_->path());
        ASSERT_TRUE(rig_->emu.ok()) << rig_->emu.error();
        ASSERT_TRUE(rig_->open());
        // An ASSERT failure above only returns from SetUp, and gtest then skips the test body.
        rig_->startWorker();
        // Runs through the worker so that info holds the network record every later device.new job
        // needs.
        run(Job{nullptr, JobKind::NwkDiscovery, 0, 0, 0});
        nwk_ = rig_->parts->info.network();
        ASSERT_NE(nwk_, nullptr);
    }

    // Queues one job and waits until it (and its retries) are done; returns
    // the log lines it produced, without the worker's own line.
    std::vector<LogLine> run(Job job) {
        // Cleared first, so only this job's lines are returned.
        log_.clear();
        // device.new jobs need the network record, which tests cannot name at the call site. Leave
        // jobs keep a null nwk.
        if (job.kind == JobKind::DeviceNew) job.nwk = nwk_;
        rig_->parts->ncpQueue.push(std::move(job));
        // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns
        // void.
        EXPECT_TRUE(rig_->waitIdle(5s));
        std::vector<LogLine> out;
        // The job's own lines; frames, cluster discovery and the worker's
        // line are other tests' business. Warnings are kept.
        for (auto& l : log_.parsed())
            if (l.message.rfind("Device ", 0) == 0 || l.level == "WARN" || l.level == "ERRO")
                out.push_back(std::move(l));
        return out;
    }

    static std::vector<std::string> messages(const std::vector<LogLine>& lines) {
        std::vector<std::string> out;
        for (const auto& l : lines) out.push_back(l.message);
        return out;
    }

    // Declared first, so it is destroyed last, after the rig and its worker stop writing lines.
    CapturedLog log_;
    std::unique_ptr<ScenarioFile> scenario_;
    std::unique_ptr<Rig> rig_;
    // Shared with info. The tests look devices up in it after each job.
    std::shared_ptr<mp::ncp::Network> nwk_;
};

TEST_F(RegistryStates, NewInactiveReactivatedAndLeft) {
    ASSERT_NE(nwk_, nullptr);
    takeReports(*rig_->parts);

    // Listed inactive: a bare record, no request, no report.
    auto lines = run(Job{nullptr, JobKind::DeviceNew, 0xB001, 0, 0});
    EXPECT_EQ(messages(lines), (std::vector<std::string>{"Device parameters", "Device instance created"}));
    // 12289 is 0x3001 in decimal: the registry key drops bit 15.
    EXPECT_EQ(lines[0].fields.at("address"), "12289");
    EXPECT_EQ(lines[0].fields.at("active"), "false");
    auto record = nwk_->find(0x3001);
    ASSERT_NE(record, nullptr);
    EXPECT_FALSE(record->active);
    EXPECT_TRUE(record->Endpoints.empty());
    EXPECT_EQ(rig_->emu.countTrace("device-info 0x3001"), 0u);
    EXPECT_TRUE(takeReports(*rig_->parts).empty());

    // Listed active: the record is interviewed and reported. The registry
    // holds a new record; the one handed out before never changes.
    lines = run(Job{nullptr, JobKind::DeviceNew, 0x3001, 0, 0});
    EXPECT_EQ(messages(lines),
              (std::vector<std::string>{"Device parameters", "Device instance found", "Device re-discovery complete"}));
    EXPECT_EQ(lines[0].fields.at("active"), "true");
    auto bare = record;
    record = nwk_->find(0x3001);
    // Re-discovery stores a fresh record. Holders of the old pointer, such as earlier reports,
    // keep the unchanged bare record.
    ASSERT_NE(record, bare);
    EXPECT_FALSE(bare->active);
    EXPECT_TRUE(bare->Endpoints.empty());
    EXPECT_TRUE(record->active);
    EXPECT_EQ(record->Endpoints.count(1), 1u);
    EXPECT_EQ(rig_->emu.countTrace("device-info 0x3001"), 1u);
    auto reports = takeReports(*rig_->parts);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]->Type, "device.report");
    EXPECT_EQ(reports[0]->Udid, 0x3001);
    EXPECT_EQ(reportedDevice(*reports[0]), record);

    // Active and listed active again: nothing happens.
    lines = run(Job{nullptr, JobKind::DeviceNew, 0x3001, 0, 0});
    EXPECT_EQ(messages(lines), (std::vector<std::string>{"Device parameters", "Device instance found"}));
    EXPECT_EQ(rig_->emu.countTrace("device-info 0x3001"), 1u);

    // Listed inactive: only marked so (in a new record).
    lines = run(Job{nullptr, JobKind::DeviceNew, 0xB001, 0, 0});
    EXPECT_EQ(messages(lines), (std::vector<std::string>{"Device parameters", "Device instance found"}));
    // The old pointer stays active. The inactive state is only in the new record, which keeps the
    // interviewed endpoint.
    EXPECT_TRUE(record->active);
    record = nwk_->find(0x3001);
    EXPECT_FALSE(record->active);
    EXPECT_EQ(record->Endpoints.count(1), 1u);
    EXPECT_EQ(rig_->emu.countTrace("device-info 0x3001"), 1u);
    EXPECT_TRUE(takeReports(*rig_->parts).empty());

    // Re-activated: interviewed again and reported.
    lines = run(Job{nullptr, JobKind::DeviceNew, 0x3001, 0, 0});
    // The second interview of the device, which the device-info count of 2 confirms.
    EXPECT_EQ(messages(lines).back(), "Device re-discovery complete");
    record = nwk_->find(0x3001);
    EXPECT_TRUE(record->active);
    EXPECT_EQ(rig_->emu.countTrace("device-info 0x3001"), 2u);
    EXPECT_EQ(takeReports(*rig_->parts).size(), 1u);

    // A leave uses all 16 bits: 0xB001 is not 0x3001.
    lines = run(Job{nullptr, JobKind::DeviceLeave, 0xB001, 0, 0});
    EXPECT_EQ(messages(lines), (std::vector<std::string>{"Device removed"}));
    // 45057 is 0xB001. The leave keys on it, finds nothing at 0x3001 and still reports the leave.
    EXPECT_EQ(lines[0].fields.at("address"), "45057");
    EXPECT_NE(nwk_->find(0x3001), nullptr);
    reports = takeReports(*rig_->parts);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]->Type, "device.leave");
    EXPECT_EQ(reports[0]->Udid, 0xB001);
    // Leave reports carry no record.
    EXPECT_FALSE(reports[0]->Val.has_value());

    lines = run(Job{nullptr, JobKind::DeviceLeave, 0x3001, 0, 0});
    // The real address removes the record. The report's udid is the one the job gave.
    EXPECT_EQ(lines.at(0).fields.at("address"), "12289");
    EXPECT_EQ(nwk_->find(0x3001), nullptr);
    reports = takeReports(*rig_->parts);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]->Type, "device.leave");
    EXPECT_EQ(reports[0]->Udid, 0x3001);
}

// Reports and the registry hand out snapshots: a consumer that reads the
// records it was given while the worker re-interviews the device again and
// again never reads a record that is being written (the sanitizer runs check
// this under ThreadSanitizer).
TEST_F(RegistryStates, ConsumersReadRecordsWhileTheyAreReinterviewed) {
    ASSERT_NE(nwk_, nullptr);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    // Polls reports with a 1 ms wait, so it checks done often, and walks registry snapshots
    // between polls. Each read serializes a whole record.
    std::thread consumer([&] {
        while (!done) {
            if (auto r = rig_->parts->reports.take(1ms))
                if (auto d = reportedDevice(**r)) reads += d->toJson().dump().empty() ? 0 : 1;
            for (const auto& [address, d] : nwk_->snapshot())
                if (d) reads += d->toJson().dump().empty() ? 0 : 1;
        }
    });
    for (int i = 0; i < 5; ++i) {
        // Each round makes the worker store new records for 0x3001 while the consumer is reading.
        run(Job{nullptr, JobKind::DeviceNew, 0xB001, 0, 0});  // marked inactive (the first time: a bare record)
        run(Job{nullptr, JobKind::DeviceNew, 0x3001, 0, 0});  // interviewed again
    }
    // On a loaded machine the consumer may only now get its turn.
    for (auto until = std::chrono::steady_clock::now() + 5s; reads == 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(1ms);
    done = true;
    // Joined before the lambda's captured references go out of scope.
    consumer.join();
    EXPECT_GT(reads.load(), 0);
    // Five active listings, each interviewing the device once.
    EXPECT_EQ(rig_->emu.countTrace("device-info 0x3001"), 5u);
    EXPECT_TRUE(nwk_->find(0x3001)->active);
}

TEST_F(RegistryStates, FailedReinterviewLeavesTheRecordInactive) {
    ASSERT_NE(nwk_, nullptr);
    // The emulator knows no device 0x3002: every interview is refused.
    run(Job{nullptr, JobKind::DeviceNew, 0xB002, 0, 0});
    ASSERT_NE(nwk_->find(0x3002), nullptr);
    // Discards any reports so the final check sees only what the failed interview produced.
    takeReports(*rig_->parts);
    auto lines = run(Job{nullptr, JobKind::DeviceNew, 0x3002, 0, 0});
    // The emulator answers "not found" to every device-info request, so all three attempts fail.
    EXPECT_EQ(rig_->emu.countTrace("not-found 0x0200 0x3002"), 3u);  // three attempts
    const auto texts = messages(lines);
    // Each retry finds the existing record again before it is refused.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Device instance found"), 3);
    // The bare inactive record stays, and nothing is reported because no interview completed.
    EXPECT_FALSE(nwk_->find(0x3002)->active);
    EXPECT_EQ(log_.count("re-discovery complete"), 0u);
    EXPECT_TRUE(takeReports(*rig_->parts).empty());
}

// ---------------------------------------------------------------------------
// Devices of manufacturer 0x1337 through the worker.

TEST(Varizid, TwoStepInterviewThroughTheWorker) {
    // Manufacturer 0x1337 with two endpoints. The answer for request 0x0900 feeds the Varizid
    // records checked below.
    json lock = {
        {"address", "0x4001"},
        {"manufacturerCode", "0x1337"},
        {"endpoints", json::array({{{"id", 1}, {"deviceID", "0x000a"}, {"inClusters", json::array({"0x0006"})}},
                                   {{"id", 2}, {"deviceID", "0x000a"}, {"inClusters", json::array({"0x0000"})}}})},
        {"answers", json::object({{"0x0900", "ff 01 02 03 04 05 06"}})}};
    ScenarioFile scenario(json{{"devices", json::array({lock})}});
    Rig rig(scenario.path());
    ASSERT_TRUE(rig.emu.ok()) << rig.emu.error();
    CapturedLog log;
    ASSERT_TRUE(rig.open());
    rig.parts->ncpQueue.push(Job{nullptr, JobKind::NwkDiscovery, 0, 0, 0});
    rig.startWorker();
    ASSERT_TRUE(rig.waitIdle(5s));

    auto nwk = rig.parts->info.network();
    ASSERT_NE(nwk, nullptr);
    auto record = nwk->find(0x4001);
    ASSERT_NE(record, nullptr);
    // A first listing only asks for device information, then stores an inactive record with a
    // placeholder endpoint 1 (profile 0) holding an unauthenticated Varizid record.
    EXPECT_FALSE(record->active);
    ASSERT_EQ(record->Endpoints.size(), 1u);
    const auto& placeholder = record->Endpoints.at(1);
    EXPECT_EQ(placeholder.id, 1);
    EXPECT_EQ(placeholder.profileID, 0);
    ASSERT_EQ(placeholder.InClusters.size(), 1u);
    EXPECT_FALSE(std::get<mp::ncp::Varizid>(placeholder.InClusters.at(0xEACC)).Authed);
    EXPECT_EQ(rig.emu.countTrace("device-info 0x4001"), 1u);
    EXPECT_EQ(rig.emu.countTrace("endpoint-info"), 0u);
    EXPECT_EQ(rig.emu.countTrace("attribute-set"), 0u);

    // The next listing of the device finds it inactive and interviews its
    // endpoints, Varizid first on each.
    takeReports(*rig.parts);
    // Queued directly with the network record, because Rig has no helper that fills it in.
    rig.parts->ncpQueue.push(Job{nwk, JobKind::DeviceNew, 0x4001, 0, 0});
    ASSERT_TRUE(rig.waitIdle(5s));
    // The placeholder record held before is left as it was. The interviewed one replaces it in the
    // registry.
    EXPECT_FALSE(record->active);  // the first record stays as it was
    record = nwk->find(0x4001);
    EXPECT_TRUE(record->active);
    // 16385 is 0x4001 in decimal.
    EXPECT_EQ(log.matching({"Device re-discovery complete", "address=16385"}).size(), 1u);

    const auto trace = rig.emu.trace();
    const long ep1 = traceIndex(trace, "endpoint-info 0x4001/1");
    const long var1 = traceIndex(trace, "attribute-set 0x0900 0x4001/1");
    const long onoff1 = traceIndex(trace, "attribute-set 0x0600 0x4001/1");
    const long ep2 = traceIndex(trace, "endpoint-info 0x4001/2");
    const long var2 = traceIndex(trace, "attribute-set 0x0900 0x4001/2");
    const long basic2 = traceIndex(trace, "attribute-set 0x0300 0x4001/2");
    // ASSERT first, so a missing line (-1) cannot pass the order checks below.
    for (long i : {ep1, var1, onoff1, ep2, var2, basic2}) ASSERT_GE(i, 0);
    // Per endpoint: endpoint-info, then Varizid, then the endpoint's own cluster, and endpoint 1
    // is finished before endpoint 2 starts.
    EXPECT_LT(ep1, var1);
    EXPECT_LT(var1, onoff1);
    EXPECT_LT(onoff1, ep2);
    EXPECT_LT(ep2, var2);
    EXPECT_LT(var2, basic2);

    ASSERT_EQ(record->Endpoints.size(), 2u);
    for (std::uint8_t ep : {1, 2}) {
        // Both endpoints carry an authenticated Varizid record decoded from the same answer.
        const auto& varizid = std::get<mp::ncp::Varizid>(record->Endpoints.at(ep).InClusters.at(0xEACC));
        EXPECT_TRUE(varizid.Authed);
        EXPECT_EQ(varizid.config.autoRelock, 1);
        EXPECT_EQ(varizid.config.userCodeBlockingEnable, 6);
    }
    // The Varizid record is added next to the listed clusters rather than replacing them.
    EXPECT_EQ(record->Endpoints.at(1).InClusters.count(0x0006), 1u);
    EXPECT_EQ(record->Endpoints.at(2).InClusters.count(0x0000), 1u);

    auto reports = takeReports(*rig.parts);
    ASSERT_EQ(reports.size(), 1u);
    // Only the completed re-interview is reported, with the new record.
    EXPECT_EQ(reportedDevice(*reports[0]), record);
}

}  // namespace
