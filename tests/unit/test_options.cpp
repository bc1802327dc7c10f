/*
 * Runs the command-line parser over a table of accepted argument lists and a table of rejected
 * ones, and checks the usage text. An accepted list leaves exitCode at -1, meaning the program
 * goes on, with the device and verbose fields set. A rejected list gives exit code 2 and a message
 * made of an optional first line, a newline, then the full usage. The help flags give the usage
 * alone.
 */
#include <gtest/gtest.h>

#include "app/options.h"

using mp::app::parseOptions;
using mp::app::usage;

namespace {

// The first line names the program path passed to parseOptions, and the device default appears in
// the -d entry.
const std::string kUsage =
    "Usage of ./meshprobe:\n"
    "  -d device\n"
    "    \tEFR32 serial device (default \"/dev/ttyUSB0\")\n"
    "  -v\tEnable verbose debug output\n";

struct Accepted {
    std::vector<std::string> args;
    std::string device;
    bool verbose;
};

class AcceptedLines : public testing::TestWithParam<Accepted> {};

TEST_P(AcceptedLines, Parse) {
    const auto& c = GetParam();
    auto out = parseOptions("./meshprobe", c.args);
    // On failure, message is streamed into the test report.
    EXPECT_EQ(out.exitCode, -1) << out.message;
    EXPECT_EQ(out.options.device, c.device);
    EXPECT_EQ(out.options.verbose, c.verbose);
}

// A later flag overrides an earlier one, so "-v -v=false" ends false. One or two dashes mean the
// same. "-d" takes the next argument even if it looks like a flag, and "-d=" sets an empty device.
// Parsing stops at "extra", at a lone "-", and after "--", so a -v past those points is ignored.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, AcceptedLines,
    testing::Values(Accepted{{}, "/dev/ttyUSB0", false}, Accepted{{"-v"}, "/dev/ttyUSB0", true},
                    Accepted{{"--v"}, "/dev/ttyUSB0", true}, Accepted{{"-v=true"}, "/dev/ttyUSB0", true},
                    Accepted{{"-v", "-v=false"}, "/dev/ttyUSB0", false},
                    Accepted{{"-d", "/dev/ttyS1"}, "/dev/ttyS1", false},
                    Accepted{{"--d=/dev/ttyS1", "-v"}, "/dev/ttyS1", true},
                    Accepted{{"-d", "-v"}, "-v", false},  // the next argument is the value, whatever it looks like
                    Accepted{{"-d="}, "", false},
                    // parsing stops at the first non-option, and after "--"
                    Accepted{{"extra", "-v"}, "/dev/ttyUSB0", false}, Accepted{{"-", "-v"}, "/dev/ttyUSB0", false},
                    Accepted{{"--", "-v"}, "/dev/ttyUSB0", false}));

struct Rejected {
    std::vector<std::string> args;
    std::string firstLine;  // empty: only the summary
};

class RejectedLines : public testing::TestWithParam<Rejected> {};

TEST_P(RejectedLines, ExitTwoWithSummary) {
    const auto& c = GetParam();
    auto out = parseOptions("./meshprobe", c.args);
    EXPECT_EQ(out.exitCode, 2);
    EXPECT_EQ(out.message, c.firstLine.empty() ? kUsage : c.firstLine + "\n" + kUsage);
}

// "--verbose" is reported with one dash dropped, as "-verbose". A third dash, or a name starting
// with "=", is bad syntax. "-h", "-help" and "--help" exit 2 with the usage alone.
INSTANTIATE_TEST_SUITE_P(CommandLine, RejectedLines,
                         testing::Values(Rejected{{"-x"}, "flag provided but not defined: -x"},
                                         Rejected{{"--verbose"}, "flag provided but not defined: -verbose"},
                                         Rejected{{"-v", "-x=1"}, "flag provided but not defined: -x"},
                                         Rejected{{"-d"}, "flag needs an argument: -d"},
                                         Rejected{{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
                                         Rejected{{"---v"}, "bad flag syntax: ---v"},
                                         Rejected{{"-=v"}, "bad flag syntax: -=v"}, Rejected{{"-h"}, ""},
                                         Rejected{{"-help"}, ""}, Rejected{{"--help"}, ""}));

// usage builds the same text that rejected lines append.
TEST(Usage, NamesTheProgramPath) { EXPECT_EQ(usage("./meshprobe"), kUsage); }

}  // namespace
