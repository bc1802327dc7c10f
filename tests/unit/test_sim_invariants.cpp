// What a simulated case is judged by: the log layout as the agent's own
// formatter writes it, each invariant named on a record made to break it,
// and the runner itself, forking a stand-in for the agent that behaves or
// misbehaves on the simulated world.
#include "sim/invariants.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/process_end.h"
#include "common/wall_time.h"
#include "ncp/link/frame.h"
#include "ncp/link/vocabulary.h"
#include "sim/log_line.h"

namespace mp::sim {
namespace {

using namespace std::chrono_literals;

// A line as the agent writes it, `ms` into the run.
std::string line(log::Level level, long long ms, const std::string& message, log::Fields fields = {}) {
    // Log stamps are formatted from this wall start plus ms, so they match what the agent writes
    // under the virtual clock.
    static const long long kStart = 1'767'225'600'000LL;  // the virtual clock's wall start
    return log::formatLine(level, log::formatTimestamp(kStart + ms), message, std::move(fields));
}
std::string info(long long ms, const std::string& m, log::Fields f = {}) {
    return line(log::Level::Info, ms, m, std::move(f));
}
std::string fatal(long long ms, const std::string& m, log::Fields f = {}) {
    return line(log::Level::Fatal, ms, m, std::move(f));
}

TEST(SimLog, ReadsTheAgentsLinesAndNamesWhatBreaksTheLayout) {
    const std::string written =
        line(log::Level::Warning, 1250, "Failed to ping new SoC",
             {log::f("error", "open /dev/x: No such file"), log::f("service", "ncp"), log::f("level", "main")});
    // parseLogLine takes a line without its newline, so the last character is cut off.
    Result<LogLine> read = parseLogLine(written.substr(0, written.size() - 1));
    ASSERT_TRUE(read.ok()) << read.err.text();
    EXPECT_EQ(read.value.level, "WARN");
    EXPECT_EQ(read.value.message, "Failed to ping new SoC");
    EXPECT_EQ(read.value.field("error"), "open /dev/x: No such file");
    // A field named "level" comes back under "fields.level", kept apart from the line's own level.
    EXPECT_EQ(read.value.field("fields.level"), "main");
    const std::string banner = info(0, "Brannoc Zigbee Adapter");
    // The stamps of the two lines differ by the 1250 ms that were passed to line().
    EXPECT_EQ(read.value.stampMillis() - parseLogLine(banner.substr(0, banner.size() - 1)).value.stampMillis(), 1250);

    // A well-formed line: the level tag in colour 36, a bracketed stamp, then the message padded
    // with spaces; each broken case below changes one part of it.
    const std::string ok = "\x1b[36mINFO\x1b[0m[2026-01-01T00:00:01] " + std::string("x") + std::string(44, ' ');
    struct Case {
        std::string text;
        std::string why;
    };
    const std::vector<Case> broken = {
        {"INFO[2026-01-01T00:00:01] x", "no colour"},
        {"\x1b[31mINFO\x1b[0m[2026-01-01T00:00:01] x" + std::string(44, ' '), "INFO in colour 31"},
        {"\x1b[36mINFO\x1b[0m[2026-01-01T00:00:01.250] x" + std::string(44, ' '), "not in the layout"},
        {"\x1b[36mINFO\x1b[0m[2026-01-01T00:00:01] x ", "not padded"},
        {ok + " \x1b[36mb\x1b[0m=1 \x1b[36ma\x1b[0m=2", "out of order"},
        {ok + " \x1b[36ma\x1b[0m=\"plain\"", "quoted without need"},
        {ok + " \x1b[36ma\x1b[0m=say\"what", "needs quotes"},
        {ok + " \x1b[33ma\x1b[0m=1", "not in the tag's colour"},
    };
    EXPECT_TRUE(parseLogLine(ok).ok());
    for (const Case& c : broken) {
        Result<LogLine> r = parseLogLine(c.text);
        EXPECT_FALSE(r.ok()) << c.why;
        // The parser must name the fault with the case's phrase, not merely fail.
        EXPECT_NE(r.err.text().find(c.why), std::string::npos) << c.why << ": " << r.err.text();
    }
}

// A healthy record, and each change that breaks one invariant.
CaseRecord healthy() {
    // Passes every check: exit 0 with the success line last, 3 s of run matching the success line
    // at 3000 ms, the image and version usable, and STARTING received once.
    CaseRecord r;
    r.scenario.args = {"-d", "/dev/ttyUSB0"};
    r.exitStatus = 0;
    EndState& s = r.state;
    s.started = true;
    s.elapsedNs = 3'000'000'000;
    s.deviceOpened = true;
    s.imageUsable = s.versionUsable = true;
    s.startingReceived = 1;
    s.openSerial = s.openTcp = s.openSignal = 1;
    r.err = info(0, "Brannoc Zigbee Adapter") + info(1, "Configuring MQTT client", {log::f("service", "zavo")}) +
            info(3000, "Zigbee adapter initialization successful", {log::f("level", "main")});
    return r;
}

// n retry lines in which the k-th says a pause of k*k seconds (1, 4, 9), or just k on wrongAt (2
// instead of 4 when wrongAt is 2).
std::string retries(int n, long long gapMs = -1, int wrongAt = -1) {
    std::string out;
    long long at = 10;
    for (int k = 1; k <= n; ++k) {
        out += info(at, "<MqttAd> Connection failed , retrying after " + std::to_string(k == wrongAt ? k : k * k) +
                            " sec.... ");
        // By default each next line comes the stated pause plus 30 ms later: 10, 1040, 5070 for
        // three lines; a gapMs of 100 puts them far too close together.
        at += gapMs >= 0 ? gapMs : k * k * 1000 + 30;
    }
    return out;
}

TEST(SimInvariants, EachIsNamedOnARecordThatBreaksIt) {
    using Change = std::function<void(CaseRecord&)>;
    struct Case {
        const char* name;
        Change change;
        std::set<std::string> expected;
    };
    // Replaces the whole log and leaves the rest of the healthy record as it is.
    auto withLog = [](std::string log) { return [log](CaseRecord& r) { r.err = log; }; };
    // Unlike the healthy log, the configuration line here has no service field.
    const std::string start = info(0, "Brannoc Zigbee Adapter") + info(1, "Configuring MQTT client");
    const std::string success = info(3000, "Zigbee adapter initialization successful");
    const std::vector<Case> cases = {
        {"healthy", [](CaseRecord&) {}, {}},
        {"two fatal lines",
         [&](CaseRecord& r) {
             r.exitStatus = 1;
             r.err = start + fatal(5, "Failed to reset SoC") + fatal(6, "Could not acquire NCP hardware.");
         },
         {"end.status"}},
        {"fatal line not last",
         [&](CaseRecord& r) {
             r.exitStatus = 1;
             r.err = start + fatal(5, "Could not acquire NCP hardware.") + info(6, "later");
         },
         {"end.status"}},
        {"exit 0 without the success line", withLog(start), {"end.status"}},
        {"a signal nobody sent",
         [](CaseRecord& r) {
             r.exitStatus = -1;
             r.signal = SIGTERM;
         },
         {"end.status"}},
        {"not the first stop sent",
         [](CaseRecord& r) {
             r.exitStatus = -1;
             r.signal = SIGTERM;
             r.scenario.signals = {{1s, SIGINT}, {2s, SIGTERM}};
         },
         {"stop.honoured"}},
        {"a stop before the success left exit 0",
         [](CaseRecord& r) {
             // The stop comes before the success line at 3000 ms, yet the run still exits 0.
             r.scenario.signals = {{500ms, SIGTERM}};
         },
         {"stop.honoured"}},
        {"a stop during the update ended it half-way",
         [](CaseRecord& r) {
             r.exitStatus = -1;
             r.signal = SIGINT;
             r.scenario.signals = {{2s, SIGINT}};
             r.state.dfuStartNs = 1'000'000'000;
             r.state.dfuStarts = 1;
             r.state.inUpdateMode = true;
             r.scenario.chip.dfuStatus = 1;  // a receiver that does not work: no chip.application
         },
         {"stop.held"}},
        {"a hang",
         [](CaseRecord& r) {
             // The runner's status for a child it had to stop, together with the hang flag.
             r.exitStatus = kHangStatus;
             r.state.hang = true;
         },
         {"end.bound"}},
        {"longer than allowed", [](CaseRecord& r) { r.state.elapsedNs = 3'600'000'000'000; }, {"end.bound"}},
        {"a retry that says the wrong pause", withLog(start + retries(3, -1, 2) + success), {"counts.broker"}},
        {"retries without their pauses", withLog(start + retries(3, 100) + success), {"counts.broker"}},
        {"the bus given up too early",
         [&](CaseRecord& r) {
             r.exitStatus = 1;
             // The give-up comes 300 s in, after only three retries.
             r.err = start + retries(3) + fatal(300000, "Could not establish ZAVO connection");
         },
         {"counts.broker"}},
        {"the second discovery too soon",
         [&](CaseRecord& r) {
             r.err = start + info(100, "socDiscovery failed. Will retry in 90 seconds") +
                     info(95000, "Zigbee adapter initialization successful");
             r.state.elapsedNs = 95'000'000'000;
             r.state.pings = 2;
             // The second ping comes at 60 s, although the log promised 90 s before the retry.
             r.state.pingNs[1] = 60'000'000'000;
         },
         {"counts.discovery"}},
        {"eleven refusals", [](CaseRecord& r) { r.state.blockRefusals = 11; }, {"counts.xmodem"}},
        {"a block before the first 'C'", [](CaseRecord& r) { r.state.earlyWrites = 1; }, {"counts.xmodem"}},
        {"the DFU result given up too soon",
         [&](CaseRecord& r) {
             r.exitStatus = 1;
             // The update ended 1 s in, yet the fatal line comes at 3000 ms, a result given up
             // after 2 s.
             r.state.updateEndNs = 1'000'000'000;
             r.err = start + fatal(3000, "Upload xmodem start process failed", {log::f("error", "TIMEOUT")});
             r.state.elapsedNs = 3'000'000'000;
         },
         {"counts.dfu-result"}},
        {"STARTING lost without a word",
         [&](CaseRecord& r) {
             r.exitStatus = 1;
             r.state.startingReceived = 0;
             r.err = start + fatal(5, "Could not acquire NCP hardware.");
         },
         {"bus.starting"}},
        {"STARTING named as undelivered",
         [&](CaseRecord& r) {
             r.state.startingReceived = 0;
             // An error line that names the state topic as undelivered excuses the missing
             // STARTING, so nothing is expected.
             r.err = start +
                     line(log::Level::Error, 2000,
                          "<MqttAd> Exiting before the broker acknowledged, message not delivered to TOPIC: " +
                              kStateTopic) +
                     success;
         },
         {}},
        {"a command taken and never named",
         [](CaseRecord& r) {
             r.state.commandsAcked = 1;
             r.state.ackedNs[0] = 1;
             // A command acknowledged at 1 ns in a run of 10 s that the log never names.
             copyText(r.state.ackedUids[0], sizeof r.state.ackedUids[0], "00000000-0000-4000-8000-000000000001");
             r.state.elapsedNs = 10'000'000'000;
         },
         {"bus.commands"}},
        {"the chip holds another image",
         [](CaseRecord& r) {
             r.state.updates = 1;
             r.state.dfuStarts = 1;
             r.state.intendedCrc = 1;
             // Different CRCs for the image meant and the image on the chip.
             r.state.installedCrc = 2;
         },
         {"chip.image"}},
        {"exit 0 after an unfinished update",
         [](CaseRecord& r) {
             r.state.dfuStarts = 1;
             r.scenario.faults.cancelAt = 0;  // a receiver that does not work: no chip.application
         },
         {"chip.unfinished"}},
        {"a broken image reached the chip",
         [](CaseRecord& r) {
             r.exitStatus = 1;
             r.err = info(0, "x") + fatal(1, "Upload xmodem start process failed");
             r.state.imageUsable = false;
             r.state.dfuStarts = 1;
         },
         {"chip.corrupt"}},
        {"a good image and receiver, and no application",
         [](CaseRecord& r) {
             r.exitStatus = 1;
             r.err = info(0, "x") + fatal(1, "Could not acquire NCP hardware.");
             r.state.startingReceived = 1;
             r.state.dfuStarts = 1;
         },
         {"chip.application"}},
        {"the line left exclusive", [](CaseRecord& r) { r.state.exclusive = true; }, {"resources.line"}},
        {"a file left open", [](CaseRecord& r) { r.state.openFiles = 1; }, {"resources.descriptors"}},
        {"a blocking call", [](CaseRecord& r) { r.state.blockingWaits = 1; }, {"resources.blocking"}},
        {"a sanitizer's report",
         [&](CaseRecord& r) { r.err += "x.cpp:1:2: runtime error: shift\n"; },
         {"sanitizer", "log.layout"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaseRecord r = healthy();
        c.change(r);
        std::set<std::string> named;
        std::string details;
        // All violations are gathered, so a change that breaks a second invariant as well fails
        // the comparison.
        for (const Violation& v : checkCase(r)) {
            named.insert(v.name);
            details += v.name + ": " + v.detail + "\n";
        }
        EXPECT_EQ(named, c.expected) << details;
    }
}

// ---- the runner, with a stand-in for the agent ----------------------------------------

enum class StandIn { Behaves, LeavesTheLineExclusive, NeverLetsTimePass, Crashes };

// Opens the chip's line as the agent does, pings it, and ends as told.
int standIn(StandIn how, loop::Clock& clock, loop::Descriptors& d) {
    // Log stamps now follow the virtual clock, as they do in the agent.
    wall_time::use(&clock);
    log::SetupLog("info");
    const int fd = d.open("/dev/ttyUSB0", O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios found{};
    // Lock, exclusive mode and the saved settings are set up as the agent does, which is what
    // resources.line later checks were undone.
    d.flock(fd, LOCK_EX | LOCK_NB);
    d.ioctl(fd, TIOCEXCL, nullptr);
    d.tcgetattr(fd, &found);
    termios raw = found;
    ::cfmakeraw(&raw);
    ::cfsetispeed(&raw, B115200);
    ::cfsetospeed(&raw, B115200);
    d.tcsetattr(fd, TCSANOW, &raw);
    const auto ping = ncp::Frame::request(ncp::sig::SocPing).toBytes();
    d.write(fd, ping.data(), ping.size());
    pollfd p{fd, POLLIN, 0};
    // Waits up to a virtual second for the chip's answer; what comes back is not read.
    d.poll(&p, 1, clock.now() + 1s);
    if (how == StandIn::NeverLetsTimePass)
        for (;;) d.poll(&p, 0, clock.now());
    // abort raises SIGABRT, the "signal 6" the test expects, before anything is put back.
    if (how == StandIn::Crashes) std::abort();
    // Puts the saved settings back before the line is closed.
    d.tcsetattr(fd, TCSANOW, &found);
    if (how != StandIn::LeavesTheLineExclusive) d.ioctl(fd, TIOCNXCL, nullptr);
    d.close(fd);
    // The success line that an exit 0 needs to pass end.status.
    log::startup().info("Zigbee adapter initialization successful");
    process_end::exitNow(0);
}

TEST(SimRunner, ForksACaseAndJudgesHowItEnded) {
    struct Case {
        StandIn how;
        std::set<std::string> expected;
        std::string ended;
    };
    const std::vector<Case> cases = {
        {StandIn::Behaves, {}, "exit 0"},
        {StandIn::LeavesTheLineExclusive, {"resources.line"}, "exit 0"},
        // Both leave the line raw and exclusive: nothing put it back.
        {StandIn::NeverLetsTimePass, {"end.bound", "resources.line"}, "stuck"},
        {StandIn::Crashes, {"end.status", "resources.line"}, "signal 6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ended);
        CaseOptions options;
        // A child that never lets time pass never ends: it is stopped at the
        // limit whatever the machine's speed. The others get all the time
        // a slow machine needs.
        options.realTimeLimitMs = c.how == StandIn::NeverLetsTimePass ? 300 : 60000;
        options.adjust = [](Scenario& s) {
            const std::uint64_t seed = s.seed;
            s = Scenario();
            s.seed = seed;
            s.args = {"-d", "/dev/ttyUSB0"};
        };
        const StandIn how = c.how;
        const CaseRecord r = runCase(
            7,
            [how](int, char**, loop::Clock& clock, loop::Descriptors& d, const app::Settings&) {
                return standIn(how, clock, d);
            },
            options);
        // Stuck is checked first, then a signal, then the exit status.
        const std::string ended = r.stuck    ? "stuck"
                                  : r.signal ? "signal " + std::to_string(r.signal)
                                             : "exit " + std::to_string(r.exitStatus);
        EXPECT_EQ(ended, c.ended);
        std::set<std::string> named;
        for (const Violation& v : checkCase(r)) named.insert(v.name);
        EXPECT_EQ(named, c.expected) << r.err;
        if (c.how == StandIn::Behaves) {
            EXPECT_TRUE(r.state.deviceOpened);
            EXPECT_NE(r.err.find("Zigbee adapter initialization successful"), std::string::npos);
            ASSERT_FALSE(r.trace.empty());
            // The first trace line names the case's seed.
            EXPECT_NE(r.trace.front().find("case: seed 7"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace mp::sim
