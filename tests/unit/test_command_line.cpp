// The tools' command line: written and parsed as the agent's own, so a
// tool's -d and -v read exactly as the agent's, and its own flags follow
// the same syntax and messages.
#include "tooling/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/options.h"

namespace mp::tooling {
namespace {

using namespace std::chrono_literals;

// -d and -v of a tool are the agent's: the same usage, the same default,
// the same answers to the same command lines.
TEST(ToolCommandLine, DeviceAndVerboseAreTheAgents) {
    std::string device;
    bool verbose = false;
    CommandLine line("prog");
    line.device(device);
    line.verbose(verbose);
    EXPECT_EQ(line.usage(), app::usage("prog"));
    EXPECT_EQ(device, app::kDefaultDevice);

    const std::vector<std::vector<std::string>> commandLines = {
        {},
        {"-d", "/dev/ttyS1"},
        {"--d=/dev/x", "-v"},
        {"-v=false", "-d", "-v"},
        {"-v=maybe"},
        {"-d"},
        {"-x"},
        {"---v"},
        {"-=v"},
        {"-h"},
        {"--help"},
        {"-v", "--", "-d", "x"},
        {"-", "-v"},
        {"-v", "file", "-d", "x"},
    };
    for (const auto& args : commandLines) {
        SCOPED_TRACE(testing::PrintToString(args));
        device = app::kDefaultDevice;
        verbose = false;
        const auto tool = line.parse(args);
        const auto agent = app::parseOptions("prog", args);
        EXPECT_EQ(tool.exitCode, agent.exitCode);
        EXPECT_EQ(tool.message, agent.message);
        if (agent.exitCode < 0) {
            EXPECT_EQ(device, agent.options.device);
            EXPECT_EQ(verbose, agent.options.verbose);
        }
    }
}

TEST(ToolCommandLine, FlagsOfTheToolsOwn) {
    std::string dir = "/var/fw/";
    std::string empty;
    bool json = false;
    std::chrono::seconds stall = 600s;
    CommandLine line("tool", {"tool [flags] FILE"});
    line.text("firmware-dir", "dir", "the directory", dir);
    line.text("name", "text", "a name", empty);
    line.boolean("json", "as JSON", json);
    line.seconds("stall", "how long", stall, 1s, 86400s);
    // Name order, each as the agent writes its flags; a text default in
    // quotes (none when empty), a number as it is.
    EXPECT_EQ(line.usage(),
              "Usage of tool:\n"
              "  tool [flags] FILE\n"
              "  -firmware-dir dir\n    \tthe directory (default \"/var/fw/\")\n"
              "  -json\n    \tas JSON\n"
              "  -name text\n    \ta name\n"
              "  -stall seconds\n    \thow long (default 600)\n");

    auto out = line.parse({"--json", "-firmware-dir=/a", "-stall", "86400", "FILE", "-json=false"});
    EXPECT_EQ(out.exitCode, -1);
    EXPECT_TRUE(json);
    EXPECT_EQ(dir, "/a");
    EXPECT_EQ(stall, 86400s);
    EXPECT_EQ(out.arguments, (std::vector<std::string>{"FILE", "-json=false"}));

    struct Bad {
        std::vector<std::string> args;
        std::string first;
    };
    const std::vector<Bad> bad = {
        {{"-stall", "0"}, "invalid value \"0\" for flag -stall: parse error"},
        {{"-stall=86401"}, "invalid value \"86401\" for flag -stall: parse error"},
        {{"-stall", "1e3"}, "invalid value \"1e3\" for flag -stall: parse error"},
        {{"-stall", "0000001"}, "invalid value \"0000001\" for flag -stall: parse error"},
        {{"-stall", ""}, "invalid value \"\" for flag -stall: parse error"},
        {{"-json=2"}, "invalid boolean value \"2\" for -json: parse error"},
        {{"-firmware-dir"}, "flag needs an argument: -firmware-dir"},
        {{"-jso"}, "flag provided but not defined: -jso"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(testing::PrintToString(b.args));
        out = line.parse(b.args);
        EXPECT_EQ(out.exitCode, 2);
        EXPECT_EQ(out.message, b.first + "\n" + line.usage());
    }
    // A value flag takes the next argument whatever it looks like.
    out = line.parse({"-firmware-dir", "-json"});
    EXPECT_EQ(out.exitCode, -1);
    EXPECT_EQ(dir, "-json");
    EXPECT_EQ(line.bad("no FILE").message, "no FILE\n" + line.usage());
    EXPECT_EQ(line.bad("no FILE").exitCode, 2);
}

}  // namespace
}  // namespace mp::tooling
