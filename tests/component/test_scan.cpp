// meshprobe-scan run as a process against the emulated chip and its
// simulated network: the JSON document it prints and its exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/emulator.h"
#include "support/firmware_dir.h"
#include "support/temp_file.h"

using namespace std::chrono_literals;
using mp::test::Emulator;
using mp::test::FirmwareDir;
using json = nlohmann::ordered_json;

namespace {

const std::string kScan = MP_BINARY_DIR "/meshprobe-scan";
const std::string kHomeScenario = MP_SOURCE_DIR "/tools/meshprobe-emu/scenarios/home.json";

struct Run {
    int status = -1;  // exit status; 128 + signal; -1 if it did not end in time
    std::string out;
    std::string err;
};

// Runs the scan tool with args; kills it if it has not ended within bound.
// With stdoutFile, its standard output goes to that file instead.
Run runScan(const std::vector<std::string>& args, std::chrono::milliseconds bound = 30s,
            const char* stdoutFile = nullptr) {
    Run run;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return run;
    // The tool takes its device's lock in /run/lock: as root it runs in a
    // mount namespace of its own with a private /run/lock, so tests leave no
    // lock files on the host.
    std::vector<std::string> argv;
    if (::geteuid() == 0 && std::system("unshare --mount true >/dev/null 2>&1") == 0)
        argv = {"/usr/bin/unshare",
                "--mount",
                "--propagation",
                "private",
                "/bin/sh",
                "-c",
                "mount -t tmpfs tmpfs /run/lock && exec \"$0\" \"$@\""};
    argv.push_back(kScan);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(out[1], STDOUT_FILENO);
        if (stdoutFile) {
            const int fd = ::open(stdoutFile, O_WRONLY);
            if (fd < 0) ::_exit(126);
            ::dup2(fd, STDOUT_FILENO);
        }
        ::dup2(err[1], STDERR_FILENO);
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);

    const auto deadline = std::chrono::steady_clock::now() + bound;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        int r = ::poll(fds, 2, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    if (open > 0) ::kill(pid, SIGKILL);  // out of time
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (open > 0) return run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// Log text without its colour sequences.
std::string plain(const std::string& text) { return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), ""); }

std::vector<std::string> keys(const json& obj) {
    std::vector<std::string> out;
    for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
    return out;
}

TEST(Scan, PrintsTheRegistryOfTheHomeNetwork) {
    Emulator emu({"--network", kHomeScenario});
    ASSERT_TRUE(emu.ok()) << emu.error();
    FirmwareDir fw({1}, "1.2.3\n");
    auto run = runScan({"-d", emu.path(), "-firmware-dir", fw.path()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("Network scan complete"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("DEBU"), std::string::npos);  // info level without -v

    json doc;
    ASSERT_NO_THROW(doc = json::parse(run.out)) << run.out;  // one document, nothing else
    EXPECT_EQ(keys(doc), (std::vector<std::string>{"network", "devices", "complete", "missing"}));
    EXPECT_EQ(doc["complete"], true);
    EXPECT_EQ(doc["missing"], json::array());
    EXPECT_EQ(doc["network"], json::parse(R"({"udid": 0, "ieee": "0x00124b0001abcdef", "panID": 6754,
                                              "channel": 15, "state": "network open"})"));

    const auto& devices = doc["devices"];
    ASSERT_TRUE(devices.is_array());
    ASSERT_EQ(devices.size(), 9u);
    const std::regex ieee("0x[0-9a-f]{16}"), clusterKey("0x[0-9a-f]{4}");
    int previous = -1;
    for (const auto& d : devices) {
        EXPECT_EQ(keys(d), (std::vector<std::string>{"udid", "state", "active", "deviceType", "manufacturerCode",
                                                     "ieee", "endpoints"}));
        EXPECT_GT(d["udid"].get<int>(), previous);  // sorted by udid
        previous = d["udid"].get<int>();
        EXPECT_TRUE(std::regex_match(d["ieee"].get<std::string>(), ieee)) << d["ieee"];
        int previousEp = -1;
        for (const auto& ep : d["endpoints"]) {
            EXPECT_EQ(keys(ep), (std::vector<std::string>{"id", "profileID", "deviceID", "inClusters"}));
            EXPECT_GT(ep["id"].get<int>(), previousEp);
            previousEp = ep["id"].get<int>();
            for (const auto& k : keys(ep["inClusters"])) EXPECT_TRUE(std::regex_match(k, clusterKey)) << k;
        }
    }

    // The smart plug and its On/Off cluster.
    const auto& plug = devices[0];
    EXPECT_EQ(plug["udid"], 0x1001);
    EXPECT_EQ(plug["active"], true);
    EXPECT_EQ(plug["manufacturerCode"], 0x115f);
    EXPECT_EQ(plug["ieee"], "0x00158d0001a2b301");
    const auto& ep = plug["endpoints"][0];
    EXPECT_EQ(ep["id"], 1);
    EXPECT_EQ(ep["profileID"], 0x0104);
    EXPECT_EQ(ep["deviceID"], 0x0051);
    EXPECT_EQ(keys(ep["inClusters"]), (std::vector<std::string>{"0x0000", "0x0003", "0x0004", "0x0006"}));
    EXPECT_EQ(ep["inClusters"]["0x0006"], json::parse(R"({
        "udid": 4097, "endpoint": 1,
        "capabilities": ["GlobalSceneCtrl", "OffWaitTime", "OnOffState", "OnTime"],
        "onOff": {"OnOffState": true, "GlobalSceneCtrl": false, "OnTime": 10, "OffWaitTime": 20,
                  "StartUpOnOff": 255}})"));

    // The inactive listing and the 0x1337 lock after one discovery.
    EXPECT_EQ(devices[8]["udid"], 0x1009);
    EXPECT_EQ(devices[8]["active"], false);
    EXPECT_TRUE(devices[8]["endpoints"].empty());
    EXPECT_EQ(devices[6]["udid"], 0x1007);
    EXPECT_EQ(devices[6]["active"], false);
    EXPECT_EQ(keys(devices[6]["endpoints"][0]["inClusters"]), (std::vector<std::string>{"0xeacc"}));
}

TEST(Scan, VerboseLogsTheInterview) {
    Emulator emu({"--network", kHomeScenario});
    ASSERT_TRUE(emu.ok()) << emu.error();
    FirmwareDir fw({1}, "1.2.3\n");
    auto run = runScan({"--v", "--d=" + emu.path(), "--firmware-dir=" + fw.path()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("Processing NCP's internal job"), std::string::npos);
    EXPECT_NE(run.err.find("Discovering THERMOSTAT attributes"), std::string::npos);
    EXPECT_TRUE(json::accept(run.out)) << run.out;
}

struct Failure {
    const char* name;
    std::vector<std::string> emu;    // emulator arguments
    bool withEmulator;               // false: the device does not exist
    std::string version;             // the shipped version file; empty: none
    std::vector<std::string> texts;  // all expected on standard error
    std::string scenario = "";       // the network (JSON); empty: the home network
};

// A scenario in a temporary file.
struct ScenarioFile : mp::test::TempFile {
    explicit ScenarioFile(const std::string& text) : TempFile(text, "scenario.json") {}
};

class ScanFailure : public testing::TestWithParam<Failure> {};

// Every failure is a fatal line and status 1, with nothing on standard
// output; the chip is never updated.
TEST_P(ScanFailure, ExitsWithOne) {
    const auto& c = GetParam();
    std::optional<Emulator> emu;
    std::optional<ScenarioFile> scenario;
    if (!c.scenario.empty()) scenario.emplace(c.scenario);
    std::string device = "/dev/mp-no-such-tty";
    if (c.withEmulator) {
        auto args = c.emu;
        args.insert(args.end(), {"--network", scenario ? scenario->path() : kHomeScenario});
        emu.emplace(args);
        ASSERT_TRUE(emu->ok()) << emu->error();
        device = emu->path();
    }
    FirmwareDir fw({1}, c.version);
    auto run = runScan({"-d", device, "-firmware-dir", fw.path()});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_NE(run.err.find("FATA"), std::string::npos) << run.err;
    for (const auto& t : c.texts) EXPECT_NE(run.err.find(t), std::string::npos) << t << "\n" << run.err;
    if (emu) {
        EXPECT_EQ(emu->countTrace("dfu-start"), 0u);
        EXPECT_EQ(emu->countTrace("bootloader-start"), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScanFailure,
    testing::Values(
        Failure{"missingDevice", {}, false, "1.2.3", {"Could not acquire NCP hardware.", "no such file or directory"}},
        Failure{
            "noImage", {"--status", "0x98"}, true, "1.2.3", {"Could not acquire NCP hardware.", "NO_IMAGE_AVAILABLE"}},
        Failure{"otherFirmware", {"--fw-version", "1.2.4"}, true, "1.2.3", {"INVALID_IMAGE"}},
        Failure{"noVersionFile", {}, true, "", {"Can't load firmware version file"}},
        // The worker's fatal line ends the scan.
        Failure{"networkRefused",
                {},
                true,
                "1.2.3",
                {"Could not perform network discovery", "MALFORMED_COMMAND"},
                R"({"network": {"faults": [{"truncate": 15}]}})"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Scan, SilentChipTimesOut) {
    Emulator emu({"--silent"});
    ASSERT_TRUE(emu.ok()) << emu.error();
    FirmwareDir fw({1}, "1.2.3\n");
    auto run = runScan({"-d", emu.path(), "-firmware-dir", fw.path()});  // a 10 s ping time-out
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(run.out.empty());
    EXPECT_NE(run.err.find("Failed to ping new SoC"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("TIMEOUT"), std::string::npos) << run.err;
}

// A scenario in the JSON text of the network: one healthy plug listed
// first, then `silent` devices that never answer their device information.
std::string sickNetwork(int silent) {
    json devices = json::array(
        {{{"address", "0x2001"}, {"endpoints", json::array({{{"id", 1}, {"inClusters", json::array({"0x0006"})}}})}}});
    for (int i = 0; i < silent; ++i) {
        char address[8];
        std::snprintf(address, sizeof address, "0x%04x", 0x2100 + i);
        devices.push_back({{"address", address}, {"faults", json::array({{{"request", "0x0200"}, {"silent", true}}})}});
    }
    return json{{"devices", devices}}.dump();
}

// A network that never finishes: 22 devices that never answer (three
// attempts of 10 s each would take 11 minutes) behind one healthy device.
// The scan stops when no job has ended for -stall seconds, says how far it
// got, and prints what it has, marked incomplete, with status 3.
TEST(Scan, StalledScanPrintsWhatItHasMarkedIncomplete) {
    ScenarioFile scenario(sickNetwork(22));
    Emulator emu({"--network", scenario.path()});
    ASSERT_TRUE(emu.ok()) << emu.error();
    FirmwareDir fw({1}, "1.2.3\n");
    const auto start = std::chrono::steady_clock::now();
    // A stall well above the 5 s progress period, so the progress line comes first.
    auto run = runScan({"-d", emu.path(), "-firmware-dir", fw.path(), "-stall", "8"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_NE(run.err.find("Network scan in progress"), std::string::npos) << run.err;
    EXPECT_NE(plain(run.err).find("done=1 fields.level=main listed=23"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Network scan stopped: no progress"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Network scan incomplete"), std::string::npos) << run.err;

    json doc;
    ASSERT_NO_THROW(doc = json::parse(run.out)) << run.out;
    EXPECT_EQ(doc["complete"], false);
    ASSERT_EQ(doc["devices"].size(), 1u);
    EXPECT_EQ(doc["devices"][0]["udid"], 0x2001);
    EXPECT_EQ(doc["devices"][0]["active"], true);
    EXPECT_EQ(doc["missing"].size(), 22u);
    EXPECT_EQ(doc["missing"][0], 0x2100);
}

// A device that could not be interviewed in three attempts: the scan ends
// normally, but the registry it prints is incomplete and says which address
// is missing.
TEST(Scan, DeviceThatFailsItsInterviewMakesTheRegistryIncomplete) {
    ScenarioFile scenario(R"({"network": {"entries": ["0x1001", "0x0bad"]}, "devices": [
        {"address": "0x1001", "endpoints": [{"id": 1, "inClusters": ["0x0006"]}]}]})");
    Emulator emu({"--network", scenario.path()});
    ASSERT_TRUE(emu.ok()) << emu.error();
    FirmwareDir fw({1}, "1.2.3\n");
    auto run = runScan({"-d", emu.path(), "-firmware-dir", fw.path()});
    EXPECT_EQ(run.status, 3) << run.err;
    json doc;
    ASSERT_NO_THROW(doc = json::parse(run.out)) << run.out;
    EXPECT_EQ(doc["complete"], false);
    EXPECT_EQ(doc["devices"].size(), 1u);
    EXPECT_EQ(doc["missing"], json::array({0x0bad}));
    EXPECT_EQ(emu.countTrace("not-found 0x0200 0x0bad"), 3u);
}

TEST(Scan, WriteErrorOnStandardOutputIsAFailure) {
    Emulator emu({"--network", kHomeScenario});
    ASSERT_TRUE(emu.ok()) << emu.error();
    FirmwareDir fw({1}, "1.2.3\n");
    auto run = runScan({"-d", emu.path(), "-firmware-dir", fw.path()}, 30s, "/dev/full");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("Could not write the registry"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
}

struct BadLine {
    const char* name;
    std::vector<std::string> args;
    std::string text;  // expected on standard error before the usage
};

class ScanCommandLine : public testing::TestWithParam<BadLine> {};

TEST_P(ScanCommandLine, ExitsWithTwoAndTheUsage) {
    const auto& c = GetParam();
    auto run = runScan(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.out.empty());
    EXPECT_EQ(run.err.rfind(c.text, 0), 0u) << run.err;
    EXPECT_NE(run.err.find("Usage of " + kScan + ":"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("  -firmware-dir dir\n"), std::string::npos) << run.err;
    EXPECT_LT(run.err.find("  -d device"), run.err.find("  -firmware-dir"));
    EXPECT_LT(run.err.find("  -firmware-dir"), run.err.find("  -stall seconds\n"));
    EXPECT_LT(run.err.find("  -stall"), run.err.find("  -v\t"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScanCommandLine,
    testing::Values(
        BadLine{"unknownFlag", {"-x"}, "flag provided but not defined: -x\n"},
        BadLine{"deviceWithoutValue", {"-d"}, "flag needs an argument: -d\n"},
        BadLine{"firmwareDirWithoutValue", {"-v", "-firmware-dir"}, "flag needs an argument: -firmware-dir\n"},
        BadLine{"badBoolean", {"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error\n"},
        BadLine{"stallNotANumber", {"-stall", "soon"}, "invalid value \"soon\" for flag -stall: parse error\n"},
        BadLine{"stallZero", {"-stall=0"}, "invalid value \"0\" for flag -stall: parse error\n"},
        BadLine{"help", {"-h"}, "Usage of "}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
