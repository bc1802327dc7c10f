// The developer tools' command line (meshprobe-image, meshprobe-probe,
// meshprobe-scan), written and parsed as the agent's own (app/options.h):
// one or two dashes, "-d value" or "-d=value", a boolean as "-json" or
// "-json=false", parsing stops at the first argument that is not an option
// and after "--"; what follows are the tool's arguments (a file, say). The
// usage lists the flags in name order, each as the agent lists -d and -v.
// A bad command line, and -h, end the tool with status 2 and the usage on
// standard error.
//
// Used on the tool's main thread before anything else runs.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace mp::tooling {

class CommandLine {
public:
    // `synopsis`: lines shown under "Usage of <program>:" before the flags,
    // for a tool that takes arguments besides its flags (none by default,
    // as the agent shows none).
    explicit CommandLine(std::string program, std::vector<std::string> synopsis = {});

    // A flag that takes a value, shown as "-name valueName". `set` takes
    // the value and says whether it is a good one. `defaultText` is shown
    // after the help, as written (`"/dev/ttyUSB0"` with its quotes, `600`);
    // empty: nothing shown.
    void value(std::string name, std::string valueName, std::string help, std::string defaultText,
               std::function<bool(const std::string&)> set);
    // A text flag; its default is target's value when the flag is added.
    void text(std::string name, std::string valueName, std::string help, std::string& target);
    // Whole seconds from `least` to `most`, written in decimal digits.
    void seconds(std::string name, std::string help, std::chrono::seconds& target, std::chrono::seconds least,
                 std::chrono::seconds most);
    // A switch: "-name" sets it, "-name=false" clears it.
    void boolean(std::string name, std::string help, bool& target);

    // The agent's -d device (its default device) and -v (debug lines).
    void device(std::string& target);
    void verbose(bool& target);

    struct Outcome {
        int exitCode = -1;                   // -1: go on; 2: bad command line or help
        std::string message;                 // what goes to standard error before exiting
        std::vector<std::string> arguments;  // what follows the options
    };
    Outcome parse(const std::vector<std::string>& args) const;

    // A command line that parsed but does not make sense to the tool (a
    // missing file, say): `line`, then the usage; status 2.
    Outcome bad(const std::string& line) const;

    std::string usage() const;

private:
    struct Flag {
        std::string name;
        std::string valueName;  // empty: a boolean
        std::string help;
        std::string defaultText;
        std::function<bool(const std::string&)> set;
    };
    const Flag* find(const std::string& name) const;
    void add(Flag flag);

    std::string program_;
    std::vector<std::string> synopsis_;
    std::vector<Flag> flags_;  // in name order
};

}  // namespace mp::tooling
