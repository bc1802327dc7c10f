/*
 * Parses the arguments in order into Options, stopping at the first argument that is not an option
 * or after "--". A bad flag, a missing -d value or a help request gives an outcome with exit code
 * 2 and the text for standard error.
 */
#include "app/options.h"

namespace mp::app {
namespace {

// The accepted boolean spellings.
bool parseBool(const std::string& s, bool& out) {
    static const char* yes[] = {"1", "t", "T", "true", "TRUE", "True"};
    static const char* no[] = {"0", "f", "F", "false", "FALSE", "False"};
    for (auto* y : yes)
        if (s == y) return out = true, true;
    for (auto* n : no)
        if (s == n) return out = false, true;
    return false;
}

ParseOutcome fail(const std::string& program, const std::string& line) {
    ParseOutcome o;
    o.exitCode = 2;
    o.message = line + "\n" + usage(program);
    return o;
}

}  // namespace

std::string usage(const std::string& program) {
    return "Usage of " + program + ":\n" +
           "  -d device\n"
           "    \tEFR32 serial device (default \"" +
           std::string(kDefaultDevice) +
           "\")\n"
           "  -v\tEnable verbose debug output\n";
}

ParseOutcome parseOptions(const std::string& program, const std::vector<std::string>& args) {
    ParseOutcome out;
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string& s = args[i];
        // A lone "-" and anything not starting with '-' end parsing here, and the arguments after
        // it are ignored.
        if (s.size() < 2 || s[0] != '-') break;  // first non-option ends parsing
        std::size_t dashes = 1;
        if (s[1] == '-') {
            dashes = 2;
            if (s.size() == 2) {  // "--" ends the options
                ++i;
                break;
            }
        }
        std::string name = s.substr(dashes);
        // Rejects three dashes as well as "-=x" and "--=x".
        if (name.empty() || name[0] == '-' || name[0] == '=') return fail(program, "bad flag syntax: " + s);
        ++i;
        std::string value;
        bool hasValue = false;
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        if (name == "v") {
            bool on = true;
            // A bare -v means true. "-v false" given as two arguments sets true and then stops
            // parsing at "false", so only -v=false turns verbose off.
            if (hasValue && !parseBool(value, on))
                return fail(program, "invalid boolean value \"" + value + "\" for -v: parse error");
            out.options.verbose = on;
        } else if (name == "d") {
            if (!hasValue) {
                // Without '=', -d takes the next argument whatever it looks like, so "-d -v" sets
                // the device to "-v". A later -d replaces an earlier one.
                if (i >= args.size()) return fail(program, "flag needs an argument: -d");
                value = args[i++];
            }
            out.options.device = value;
        } else if (name == "h" || name == "help") {
            out.exitCode = 2;
            out.message = usage(program);
            return out;
        } else {
            return fail(program, "flag provided but not defined: -" + name);
        }
    }
    return out;
}

}  // namespace mp::app
