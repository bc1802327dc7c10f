// The command line: -d device and -v, parsed the way hub tools have always
// parsed them (one or two dashes, -d value or -d=value, -v, -v=true|false,
// parsing stops at the first non-option, "--" ends the options).
#pragma once

#include <string>
#include <vector>

namespace mp::app {

inline constexpr const char* kDefaultDevice = "/dev/ttyUSB0";

struct Options {
    std::string device = kDefaultDevice;
    bool verbose = false;
};

struct ParseOutcome {
    Options options;
    int exitCode = -1;    // -1: go on; 2: bad command line or help
    std::string message;  // what goes to standard error before exiting
};

ParseOutcome parseOptions(const std::string& program, const std::vector<std::string>& args);
std::string usage(const std::string& program);

}  // namespace mp::app
