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
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/captured_log.h"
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

// How a test runs the tool. By default: standard output and error are
// pipes the test reads, and the tool ends within 30 s or is killed.
struct RunOptions {
    std::chrono::milliseconds bound = 30s;
    const char* stdoutFile = nullptr;  // standard output goes to this file
    bool closedStdout = false;         // standard output is a pipe whose reading end is closed
    // The shell command that runs the tool, as "$0" "$@". The default execs
    // it, so the child's process id is the tool's.
    std::string shell = "exec \"$0\" \"$@\"";
    // Runs on a thread of its own beside the tool, with its process id.
    std::function<void(pid_t)> during;
};

// Runs the scan tool with args; kills it if it has not ended within bound.
Run runScan(const std::vector<std::string>& args, const RunOptions& opts = {}) {
    Run run;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return run;
    std::vector<std::string> argv = {"/bin/sh", "-c", opts.shell, kScan};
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
        if (opts.stdoutFile) {
            const int fd = ::open(opts.stdoutFile, O_WRONLY);
            if (fd < 0) ::_exit(126);
            ::dup2(fd, STDOUT_FILENO);
        }
        ::dup2(err[1], STDERR_FILENO);
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (opts.closedStdout) {  // nobody will read the tool's standard output
        ::close(out[0]);
        out[0] = -1;
    }
    std::thread during;
    if (opts.during) during = std::thread(opts.during, pid);

    const auto deadline = std::chrono::steady_clock::now() + opts.bound;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = out[0] >= 0 ? 2 : 1;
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
    if (during.joinable()) during.join();
    if (open > 0) return run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// Log text without its colour sequences.
std::string plain(const std::string& text) { return mp::test::CapturedLog::stripColours(text); }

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
        char address[16];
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

// A document that cannot be written is a fatal line and status 1, never a
// silent end: a full disk, and a closed pipe (not a death by SIGPIPE).
TEST(Scan, WriteErrorOnStandardOutputIsAFailure) {
    struct Case {
        const char* name;
        const char* stdoutFile;
        bool closedStdout;
        const char* error;
    };
    const Case cases[] = {{"full disk", "/dev/full", false, "No space left on device"},
                          {"closed pipe", nullptr, true, "Broken pipe"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions opts;
        opts.stdoutFile = c.stdoutFile;
        opts.closedStdout = c.closedStdout;
        Emulator emu({"--network", kHomeScenario});
        ASSERT_TRUE(emu.ok()) << emu.error();
        FirmwareDir fw({1}, "1.2.3\n");
        auto run = runScan({"-d", emu.path(), "-firmware-dir", fw.path()}, opts);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find("FATA"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("Could not write the registry"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    }
}

// A network of one healthy device listed first and `silent` devices that
// never answer: the scan is at work on the silent ones for 30 s each.
struct SickNetwork {
    explicit SickNetwork(int silent, std::vector<std::string> emuArgs = {})
        : scenario(sickNetwork(silent)), emu([&] {
              emuArgs.insert(emuArgs.end(), {"--network", scenario.path()});
              return emuArgs;
          }()) {}
    ScenarioFile scenario;
    Emulator emu;
    FirmwareDir fw{{1}, "1.2.3\n"};
};

// Started with descriptors 0, 1 and 2 closed, the tool opens them on
// /dev/null first: neither the serial line nor an event descriptor becomes
// its standard output (the document would go to the chip's line or fail) or
// its standard error. The shell looks at them while the tool waits for a
// silent device, then reports its status (3: the scan stalls on it).
TEST(Scan, ClosedStandardDescriptorsAreOpenedOnDevNull) {
    SickNetwork net(1);
    ASSERT_TRUE(net.emu.ok()) << net.emu.error();
    RunOptions opts;
    opts.shell =
        "\"$0\" \"$@\" <&- >&- 2>&- & scan=$!\n"
        "for i in $(seq 200); do grep -q '^device-info 0x2100' " +
        net.emu.tracePath() +
        " && break; sleep 0.05; done\n"
        "for fd in 0 1 2; do echo \"$fd $(readlink /proc/$scan/fd/$fd)\"; done\n"
        "wait $scan; echo \"status $?\"";
    auto run = runScan({"-d", net.emu.path(), "-firmware-dir", net.fw.path(), "-stall", "2"}, opts);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "0 /dev/null\n1 /dev/null\n2 /dev/null\nstatus 3\n");
    EXPECT_TRUE(run.err.empty()) << run.err;
}

struct EarlyEnd {
    const char* name;
    int signal;       // sent to the tool; 0: the chip goes away instead
    bool silentChip;  // the chip answers nothing, so no network is ever known
    int status;
    std::vector<std::string> texts;  // expected on standard error, in this order
};

class ScanEndsEarly : public testing::TestWithParam<EarlyEnd> {};

// A scan stopped on the way prints what it gathered, marked incomplete,
// with the listed devices it did not reach under "missing", and says why.
// A stop request then ends the process by its signal; the chip's end is the
// reader's fatal line, status 1. Before the network is known there is
// nothing to print.
TEST_P(ScanEndsEarly, PrintsWhatItGathered) {
    const auto& c = GetParam();
    SickNetwork net(2, c.silentChip ? std::vector<std::string>{"--silent"} : std::vector<std::string>{});
    ASSERT_TRUE(net.emu.ok()) << net.emu.error();
    RunOptions opts;
    opts.during = [&](pid_t pid) {
        // At work on the first silent device (the healthy one is in the
        // registry by then), or on the chip's first ping.
        ASSERT_TRUE(net.emu.waitForTrace(c.silentChip ? "request" : "device-info 0x2100", 10s));
        if (c.signal)
            ::kill(pid, c.signal);
        else
            net.emu.stop();
    };
    const auto start = std::chrono::steady_clock::now();
    auto run = runScan({"-d", net.emu.path(), "-firmware-dir", net.fw.path()}, opts);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);  // not the 10 s of an attempt
    EXPECT_EQ(run.status, c.status) << run.err;
    const std::string err = plain(run.err);
    std::size_t at = 0;
    for (const auto& t : c.texts) {
        at = err.find(t, at);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << t << "\n" << err;
    }
    if (c.silentChip) {
        EXPECT_TRUE(run.out.empty()) << run.out;
        return;
    }
    json doc;
    ASSERT_NO_THROW(doc = json::parse(run.out)) << run.out;
    EXPECT_EQ(doc["complete"], false);
    ASSERT_EQ(doc["devices"].size(), 1u);
    EXPECT_EQ(doc["devices"][0]["udid"], 0x2001);
    EXPECT_EQ(doc["missing"], json::array({0x2100, 0x2101}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScanEndsEarly,
    testing::Values(EarlyEnd{"sigint",
                             SIGINT,
                             false,
                             128 + SIGINT,
                             {"Network scan interrupted", "signal=SIGINT", "Network scan incomplete",
                              "devices=1 fields.level=main missing=2"}},
                    EarlyEnd{"sigterm", SIGTERM, false, 128 + SIGTERM, {"Network scan interrupted", "signal=SIGTERM"}},
                    EarlyEnd{"chipGone",
                             0,
                             false,
                             1,
                             {"FATA", "Serial port closed", "Network scan incomplete",
                              "devices=1 fields.level=main missing=2"}},
                    EarlyEnd{"sigtermBeforeTheNetwork", SIGTERM, true, 128 + SIGTERM, {"Network scan interrupted"}}),
    [](const auto& p) { return std::string(p.param.name); });

// -stall bounds only silence: jobs that keep ending slowly (a silent device
// ends an attempt every 10 s) keep a scan going for 30 s a device. -timeout
// bounds the whole scan: it stops, prints what it has marked incomplete and
// ends with status 3.
TEST(Scan, TimeLimitStopsAScanThatIsStillMovingOn) {
    SickNetwork net(22);
    ASSERT_TRUE(net.emu.ok()) << net.emu.error();
    const auto start = std::chrono::steady_clock::now();
    auto run = runScan({"-d", net.emu.path(), "-firmware-dir", net.fw.path(), "-stall", "60", "-timeout", "3"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_NE(run.err.find("Network scan stopped: time limit"), std::string::npos) << run.err;
    EXPECT_NE(plain(run.err).find("fields.level=main timeout=3s"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Network scan stopped: no progress"), std::string::npos) << run.err;
    json doc;
    ASSERT_NO_THROW(doc = json::parse(run.out)) << run.out;
    EXPECT_EQ(doc["complete"], false);
    EXPECT_EQ(doc["devices"].size(), 1u);
    EXPECT_EQ(doc["missing"].size(), 22u);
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
    EXPECT_LT(run.err.find("  -stall"), run.err.find("  -timeout seconds\n"));
    EXPECT_LT(run.err.find("  -timeout"), run.err.find("  -v\t"));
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
        BadLine{"timeoutTooLong", {"--timeout", "86401"}, "invalid value \"86401\" for flag -timeout: parse error\n"},
        BadLine{"help", {"-h"}, "Usage of "}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
