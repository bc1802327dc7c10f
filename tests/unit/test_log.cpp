/*
 * Tests the logging module: line layout (level tag and colour, timestamp, padded message, sorted
 * and quoted fields), level filtering, per-service contexts, the start-up banner, wall time taken
 * from a virtual clock, fatal exits, the meeting of progress records and log lines on one stream,
 * and journald detection through JOURNAL_STREAM. Layout tests call the formatting functions
 * directly, while Captured installs a sink that collects each line. Tests that check what reaches
 * the process's descriptors fork a child whose standard output and error go to files, then read
 * those files after the child exits.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/wall_time.h"
#include "loop/clock.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"

namespace lg = mp::log;

namespace {

// Removes the colour escapes so expectations can be written as plain text.
std::string strip(std::string_view s) { return mp::test::CapturedLog::stripColours(s); }

class Captured : public testing::Test {
protected:
    // The level is reset to Info on every SetUp because tests such as
    // LevelFiltersAndContextsAddTheirField change it.
    void SetUp() override {
        // The sink may be called from any thread that logs, hence the lock around the vector.
        lg::setSink([this](std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        });
        lg::setLevel(lg::Level::Info);
    }
    // A null sink sends lines back to the process's own streams, as the forked children below rely
    // on.
    void TearDown() override { lg::setSink(nullptr); }
    std::mutex mutex;
    std::vector<std::string> lines;
};

TEST(LogLayout, ColouredTagTimestampPaddedMessageAndSortedFields) {
    auto line = lg::formatLine(lg::Level::Info, "2019-10-19T15:35:27.25", "Brannoc Zigbee Adapter",
                               {lg::f("timestamp", "2019-10-19T15:35:27+0000"), lg::f("build", "1.0.0")});
    EXPECT_EQ(line, "\x1b[36mINFO\x1b[0m[2019-10-19T15:35:27.25] Brannoc Zigbee Adapter" + std::string(22, ' ') +
                        "  \x1b[36mbuild\x1b[0m=1.0.0 \x1b[36mtimestamp\x1b[0m=\"2019-10-19T15:35:27+0000\"\n");
}

TEST(LogLayout, ThirteenCharacterMessageGetsThirtyOneSpacesOfPadding) {
    auto line = strip(lg::formatLine(lg::Level::Warning, "T", "Thirteen char", {lg::f("a", "b")}));
    // Padding is to 44 columns: 13 characters plus 31 spaces is 44, and two spaces then separate
    // the fields.
    EXPECT_EQ(line, "WARN[T] Thirteen char" + std::string(31, ' ') + "  a=b\n");
}

TEST(LogLayout, LevelTagsAndColours) {
    struct Case {
        lg::Level level;
        const char* prefix;
    } cases[] = {{lg::Level::Panic, "\x1b[31mPANI"}, {lg::Level::Fatal, "\x1b[31mFATA"},
                 {lg::Level::Error, "\x1b[31mERRO"}, {lg::Level::Warning, "\x1b[33mWARN"},
                 {lg::Level::Info, "\x1b[36mINFO"},  {lg::Level::Debug, "\x1b[37mDEBU"},
                 {lg::Level::Trace, "\x1b[37mTRAC"}};
    // rfind(prefix, 0) == 0 checks that the line starts with the expected colour escape and
    // four-letter tag: red for panic, fatal and error, yellow for warning, cyan for info, white
    // for debug and trace.
    for (const auto& c : cases) {
        auto line = lg::formatLine(c.level, "T", "m", {});
        EXPECT_EQ(line.rfind(c.prefix, 0), 0u) << line;
    }
}

TEST(LogLayout, LongMessageIsNotCutAndTrailingLineFeedIsDropped) {
    std::string msg(50, 'x');
    // A 50-character message is longer than the 44-column pad, so it gets no padding; its trailing
    // line feed is dropped, and the line still ends with one space and a line feed.
    EXPECT_EQ(strip(lg::formatLine(lg::Level::Info, "T", msg + "\n", {})), "INFO[T] " + msg + " \n");
}

TEST(LogLayout, LevelFieldIsRenamedAndSorted) {
    // A field named "level" appears as fields.level and is sorted by that new name, after "error".
    auto line = strip(lg::formatLine(lg::Level::Info, "T", "m", {lg::f("level", "main"), lg::f("error", "x")}));
    EXPECT_NE(line.find(" error=x fields.level=main\n"), std::string::npos) << line;
}

TEST(LogLayout, ValueQuoting) {
    struct Case {
        std::string in, out;
    } cases[] = {{"", ""},
                 {"0x0100", "0x0100"},
                 {"/dev/ttyS1", "/dev/ttyS1"},
                 {"a-b.c_d@e^f+g", "a-b.c_d@e^f+g"},
                 {"open /dev/x: no such file", "\"open /dev/x: no such file\""},
                 {"{33 0 [] 0}", "\"{33 0 [] 0}\""},
                 {"say \"hi\"\n", "\"say \\\"hi\\\"\\n\""},
                 {" Error reading port", "\" Error reading port\""}};
    // Bare characters such as - . _ @ ^ + / leave a value unquoted; spaces, colons, braces, quotes
    // or line feeds bring double quotes, with inner quotes and line feeds escaped; an empty value
    // stays empty.
    for (const auto& c : cases) EXPECT_EQ(lg::quoteIfNeeded(c.in), c.out);
}

TEST(LogLayout, TimestampTrimsTheFraction) {
    // TZ is fixed to UTC so the formatted local time does not depend on the machine.
    setenv("TZ", "UTC", 1);
    tzset();
    const std::int64_t base = 1571499327000;  // 2019-10-19T15:35:27 UTC
    // Milliseconds are printed with trailing zeros trimmed: 250 gives .25, 120 gives .12 and 5
    // gives .005, while a whole second has no fraction at all.
    EXPECT_EQ(lg::formatTimestamp(base), "2019-10-19T15:35:27");
    EXPECT_EQ(lg::formatTimestamp(base + 250), "2019-10-19T15:35:27.25");
    EXPECT_EQ(lg::formatTimestamp(base + 5), "2019-10-19T15:35:27.005");
    EXPECT_EQ(lg::formatTimestamp(base + 120), "2019-10-19T15:35:27.12");
}

TEST_F(Captured, LevelFiltersAndContextsAddTheirField) {
    // Dropped at Info; after setLevel(Debug) the startup context's debug line passes, giving three
    // lines in all.
    lg::ncp().debug("hidden");
    lg::ncp().info("Acquiring serial device", {lg::f("device", "/dev/ttyS1")});
    lg::setLevel(lg::Level::Debug);
    lg::startup().debug("shown");
    lg::zavo().warn("w");
    ASSERT_EQ(lines.size(), 3u);
    // Each context adds its own field: ncp adds service=ncp, sorted after device; startup adds
    // level=main, shown as fields.level; zavo adds service=zavo.
    EXPECT_NE(strip(lines[0]).find("device=/dev/ttyS1 service=ncp"), std::string::npos) << lines[0];
    EXPECT_NE(strip(lines[1]).find(" fields.level=main\n"), std::string::npos) << lines[1];
    EXPECT_NE(strip(lines[2]).find(" service=zavo\n"), std::string::npos) << lines[2];
}

TEST_F(Captured, SetupLogWritesTheBannerAndParsesLevels) {
    struct Case {
        const char* text;
        lg::Level level;
    } cases[] = {{"info", lg::Level::Info},       {"DEBUG", lg::Level::Debug}, {"Warn", lg::Level::Warning},
                 {"warning", lg::Level::Warning}, {"trace", lg::Level::Trace}, {"nonsense", lg::Level::Debug}};
    // Level names are read without regard to case, "warn" and "warning" are the same level, and
    // unknown text falls back to Debug.
    for (const auto& c : cases) {
        lines.clear();
        lg::SetupLog(c.text);
        EXPECT_EQ(lg::level(), c.level) << c.text;
    }
    lines.clear();
    lg::SetupLog("info");
    // Each SetupLog call writes exactly one banner line, its message padded like any other and its
    // build fields sorted.
    ASSERT_EQ(lines.size(), 1u);
    // The build's own values: by default 1.0.0 and 2019-10-19T15:35:27+0000;
    // a Debian package build sets them from its changelog.
    EXPECT_NE(strip(lines[0]).find("] Brannoc Zigbee Adapter" + std::string(22, ' ') +
                                   "  build=" MESHPROBE_BUILD_VERSION " timestamp=\"" MESHPROBE_BUILD_TIMESTAMP "\"\n"),
              std::string::npos)
        << lines[0];
}

// Lines are stamped with the wall time of the clock the process runs on: a
// run on a virtual clock stamps its own time.
TEST_F(Captured, LinesCarryTheWallTimeOfTheProcesssClock) {
    setenv("TZ", "UTC", 1);
    tzset();
    mp::loop::VirtualClock clock;  // starts at 2026-01-01T00:00:00 UTC
    clock.advance(std::chrono::milliseconds(250));
    // The wall-time source is reset to nullptr right after the log call, so later tests stamp real
    // time; the .25 in the expected stamp comes from the 250 ms advance.
    mp::wall_time::use(&clock);
    lg::info("On the virtual clock");
    mp::wall_time::use(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(strip(lines[0]).rfind("INFO[2026-01-01T00:00:00.25] On the virtual clock", 0), 0u) << lines[0];
}

TEST(LogFatal, EndsTheProcessWithStatusOne) {
    // The threadsafe style runs the death test in a freshly started process rather than a plain
    // fork of a process that may already have threads.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(lg::ncp().fatal("Could not start bootloader", {lg::f("error", "TIMEOUT")}), testing::ExitedWithCode(1),
                "Could not start bootloader.*error.*=TIMEOUT");
}

// Other threads keep logging while one logs a fatal line: nothing follows the
// fatal line, which is the last thing the process writes.
TEST(LogFatal, NoLineFollowsTheFatalLine) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // Eight threads log without end while the main thread waits until at least one has started,
    // then logs fatal; the trailing $ in the pattern requires the fatal line to close the captured
    // output.
    EXPECT_EXIT(
        {
            std::atomic<bool> logging{false};
            std::vector<std::thread> chatter;
            for (int i = 0; i < 8; ++i)
                chatter.emplace_back([&logging] {
                    for (;;) {
                        logging = true;
                        lg::ncp().info("Busy thread line");
                    }
                });
            while (!logging) std::this_thread::yield();
            lg::ncp().fatal("The last line");
        },
        testing::ExitedWithCode(1), "The last line[^\n]*\n$");
}

// Where standard output and error are one stream (journald), the upload's
// progress records and the log lines meet. A progress record has no line
// end; a log line written after one first ends it, so no log line ever lands
// inside a record, and no empty line appears where no record was open.
TEST(LogProgress, ALogLineNeverLandsInsideAProgressRecord) {
    const std::string dir = mp::test::makeTempDir("mp-log-");
    const std::string file = dir + "/stream";
    // Flushing before fork keeps the parent's buffered output from being written a second time by
    // the child.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Both descriptors point at one file, so records and lines share a stream; status 90 marks
        // a failed redirect, and _exit skips the test runner's exit handlers in the child.
        if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(90);
        lg::setSink(nullptr);
        lg::setLevel(lg::Level::Info);
        // Records start with \r and end without a line feed, so the first two stay on one open
        // line until the warning ends it with a line feed.
        lg::progress("\r0 - 1 Sending frame..");
        lg::progress("\r1 - 1 Sending frame..");
        lg::ncp().warn("Stop requested");
        // The warning already ended the open record, so this line is written with no extra line
        // feed before it.
        lg::ncp().info("received Ack..");  // no record open: no empty line
        // Records and lines from two threads at once.
        std::thread records([] {
            for (int j = 0; j < 300; ++j) lg::progress("\r" + std::to_string(j) + " - 299 Sending frame..");
            lg::progress("packet sent failed:  1\n");
        });
        for (int i = 0; i < 100; ++i) lg::ncp().info("Busy thread line");
        records.join();
        lg::ncp().info("Last line");
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream in(file, std::ios::binary);
    const std::string stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    const std::string start = "\r0 - 1 Sending frame..\r1 - 1 Sending frame..\n\x1b[33mWARN\x1b[0m[";
    EXPECT_EQ(stream.rfind(start, 0), 0u) << stream.substr(0, 200);
    // A doubled line feed would mean a line end was added where no record was open.
    EXPECT_EQ(stream.find("\n\n"), std::string::npos);
    std::size_t tags = 0;
    for (const char* tag : {"\x1b[33mWARN\x1b[0m[", "\x1b[36mINFO\x1b[0m["}) {
        for (auto at = stream.find(tag); at != std::string::npos; at = stream.find(tag, at + 1)) {
            ++tags;
            EXPECT_TRUE(at == 0 || stream[at - 1] == '\n') << stream.substr(at > 60 ? at - 60 : 0, 120);
        }
    }
    // 103 = one warning, the Ack line, 100 busy lines and the last line; each tag must start a
    // line.
    EXPECT_EQ(tags, 103u);
    std::size_t records = 0;
    for (auto at = stream.find(" Sending frame.."); at != std::string::npos;
         at = stream.find(" Sending frame..", at + 1))
        ++records;
    // 302 = the two early records plus the thread's 300; the closing text of the failure has no "
    // Sending frame.." and is not counted.
    EXPECT_EQ(records, 302u);
    // The failure text is expected straight after the final record, completing that record with
    // its own line feed.
    EXPECT_NE(stream.find("\r299 - 299 Sending frame..packet sent failed:  1\n"), std::string::npos);
}

// Under systemd, standard output and error are one stream into the journal,
// named by JOURNAL_STREAM ("<device>:<inode>"). Each line then starts with
// its syslog priority, and the progress records become plain lines, one per
// tenth; with JOURNAL_STREAM naming another stream (a redirect under a
// service) nothing changes.
class LogJournal : public testing::Test {
protected:
    std::string dir = mp::test::makeTempDir("mp-journal-");

    // Formats a file's device and inode in decimal as "<device>:<inode>", the form JOURNAL_STREAM
    // takes, so a child can be told that this file is its journal.
    static std::string devIno(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // What a child writes with standard output on `out` and standard error
    // on `err` (the same file: one stream), JOURNAL_STREAM set to `journal`.
    void run(const std::string& out, const std::string& err, const std::string& journal) {
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // O_APPEND lets two runs, or standard output and error on the same file, add to it
            // without writing over each other.
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (o < 0 || e < 0 || ::dup2(o, STDOUT_FILENO) < 0 || ::dup2(e, STDERR_FILENO) < 0) ::_exit(90);
            ::setenv("JOURNAL_STREAM", journal.c_str(), 1);
            lg::setSink(nullptr);
            // Detection runs after JOURNAL_STREAM is set and the descriptors are redirected, so it
            // compares the variable with the streams the child really has.
            lg::detectJournal();
            lg::setLevel(lg::Level::Trace);
            // With a total given, journal output keeps one plain line per tenth: for 40, steps 0,
            // 4, …, 40 give 11 lines; for 2, each of 0, 1 and 2 is printed.
            for (std::size_t j = 0; j <= 40; ++j)
                lg::progress("\r" + std::to_string(j) + " - 40 Sending frame..", j, 40);
            lg::progress("packet sent failed:  1\n");
            for (std::size_t j = 0; j <= 2; ++j)  // a second task: from its start again
                lg::progress("\r" + std::to_string(j) + " - 2 Sending frame..", j, 2);
            lg::error("E");
            lg::warn("W");
            lg::info("I");
            lg::debug("D");
            lg::write(lg::Level::Trace, "T");
            // The child never returns: the fatal line ends it with status 1, which the parent
            // checks.
            lg::ncp().fatal("F");
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    }

    // Drops the times, which differ from run to run.
    static std::string timeless(const std::string& s) {
        // Replaces each bracketed time of digits, '-', 'T', ':', '.' and '+' with "[]".
        return std::regex_replace(s, std::regex("\\[[-0-9T:.+]*\\] "), "[] ");
    }
};

TEST_F(LogJournal, PrioritiesAndPlainProgressLines) {
    const std::string stream = dir + "/journal";
    ::close(::open(stream.c_str(), O_WRONLY | O_CREAT, 0600));
    // The file exists before devIno is read, and both descriptors point at it, so the child finds
    // its streams are the journal.
    run(stream, stream, devIno(stream));
    std::string expected;
    for (int j : {0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40}) expected += std::to_string(j) + " - 40 Sending frame..\n";
    expected += "packet sent failed:  1\n0 - 2 Sending frame..\n1 - 2 Sending frame..\n2 - 2 Sending frame..\n";
    const std::string pad = std::string(43, ' ') + " ";
    // Priorities: 3 for error and fatal, 4 for warning, 6 for info, 7 for debug and trace; a
    // one-character message is padded to 44 columns and then followed by one space.
    expected += "<3>\x1b[31mERRO\x1b[0m[] E" + pad + "\n";
    expected += "<4>\x1b[33mWARN\x1b[0m[] W" + pad + "\n";
    expected += "<6>\x1b[36mINFO\x1b[0m[] I" + pad + "\n";
    expected += "<7>\x1b[37mDEBU\x1b[0m[] D" + pad + "\n";
    expected += "<7>\x1b[37mTRAC\x1b[0m[] T" + pad + "\n";
    expected += "<3>\x1b[31mFATA\x1b[0m[] F" + pad + " \x1b[31mservice\x1b[0m=ncp\n";
    EXPECT_EQ(timeless(read(stream)), expected);
}

TEST_F(LogJournal, AnyOtherStreamGetsTodaysBytes) {
    // JOURNAL_STREAM inherited, but both descriptors redirected to a file;
    // then standard error alone redirected away from the journal.
    const std::string journal = dir + "/journal", file = dir + "/file", out = dir + "/out";
    ::close(::open(journal.c_str(), O_WRONLY | O_CREAT, 0600));
    // Both descriptors go to another file, so output is unchanged: records keep their \r, and a
    // line feed ends the open record before the first log line.
    run(file, file, devIno(journal));
    // Standard output alone is the journal here: records, written there, become plain lines, while
    // log lines go to standard error and carry no priority.
    run(journal, out, devIno(journal));  // standard output is the journal here, standard error is not
    const std::string pad = std::string(43, ' ') + " ";
    const std::string lines = "\x1b[31mERRO\x1b[0m[] E" + pad + "\n" + "\x1b[33mWARN\x1b[0m[] W" + pad + "\n" +
                              "\x1b[36mINFO\x1b[0m[] I" + pad + "\n" + "\x1b[37mDEBU\x1b[0m[] D" + pad + "\n" +
                              "\x1b[37mTRAC\x1b[0m[] T" + pad + "\n" + "\x1b[31mFATA\x1b[0m[] F" + pad +
                              " \x1b[31mservice\x1b[0m=ncp\n";
    std::string records;
    for (int j = 0; j <= 40; ++j) records += "\r" + std::to_string(j) + " - 40 Sending frame..";
    records += "packet sent failed:  1\n\r0 - 2 Sending frame..\r1 - 2 Sending frame..\r2 - 2 Sending frame..";
    EXPECT_EQ(timeless(read(file)), records + "\n" + lines);
    EXPECT_EQ(timeless(read(out)), lines);
    EXPECT_EQ(read(journal).substr(0, 23), "0 - 40 Sending frame..\n");
}

}  // namespace
