/*
 * Registers flags and parses an argument list by them, then renders the usage text. The value,
 * text, seconds and boolean calls all build a Flag whose setter closure writes straight into the
 * caller's variable, and add keeps flags_ sorted by name for usage(). parse walks the arguments
 * from the front, hands each value to its flag's setter, and stops at the first non-option or just
 * after "--". Errors and -h come back as an Outcome with status 2 and the usage text. The targets
 * are captured by reference, so they must still exist whenever parse runs.
 */
#include "tooling/command_line.h"

#include <algorithm>
#include <utility>

#include "app/options.h"

namespace mp::tooling {
namespace {

// The boolean spellings the agent's parser takes.
bool parseSwitch(const std::string& s, bool& out) {
    // The match is exact: "yes", "on" or "TrUe" is in neither list, so the function returns false
    // and leaves out unchanged.
    static const char* yes[] = {"1", "t", "T", "true", "TRUE", "True"};
    static const char* no[] = {"0", "f", "F", "false", "FALSE", "False"};
    for (const char* y : yes)
        if (s == y) return out = true, true;
    for (const char* n : no)
        if (s == n) return out = false, true;
    return false;
}

// At most six digits: any bound a tool takes is below a million seconds.
bool parseWholeSeconds(const std::string& text, long& out) {
    // The six-digit cap keeps std::stol from overflowing and refuses a sign, a space or "1e3";
    // "000600" passes and reads as 600.
    if (text.empty() || text.size() > 6 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    out = std::stol(text);
    return true;
}

}  // namespace

CommandLine::CommandLine(std::string program, std::vector<std::string> synopsis)
    : program_(std::move(program)), synopsis_(std::move(synopsis)) {}

void CommandLine::add(Flag flag) {
    // The new flag goes before the first flag with a greater name: adding "json" to {"d", "v"}
    // gives {"d", "json", "v"}. An equal name lands after the existing one, and find returns the
    // first match, so a duplicate flag is never reached.
    const auto at = std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name > flag.name; });
    flags_.insert(at, std::move(flag));
}

void CommandLine::value(std::string name, std::string valueName, std::string help, std::string defaultText,
                        std::function<bool(const std::string&)> set) {
    add(Flag{std::move(name), std::move(valueName), std::move(help), std::move(defaultText), std::move(set)});
}

void CommandLine::text(std::string name, std::string valueName, std::string help, std::string& target) {
    // The default is captured now, in quotes: a later change to target does not change the usage,
    // and an empty target shows no default at all.
    std::string shown = target.empty() ? std::string() : "\"" + target + "\"";
    value(std::move(name), std::move(valueName), std::move(help), std::move(shown), [&target](const std::string& v) {
        target = v;
        return true;
    });
}

void CommandLine::seconds(std::string name, std::string help, std::chrono::seconds& target, std::chrono::seconds least,
                          std::chrono::seconds most) {
    // The default shown is the target's count at registration, for example 600 for a ten-minute
    // target.
    value(std::move(name), "seconds", std::move(help), std::to_string(target.count()),
          [&target, least, most](const std::string& v) {
              long n = 0;
              // least and most are inclusive. A value out of range leaves target unchanged, and
              // parse turns the false into an "invalid value" error.
              if (!parseWholeSeconds(v, n) || n < least.count() || n > most.count()) return false;
              target = std::chrono::seconds(n);
              return true;
          });
}

void CommandLine::boolean(std::string name, std::string help, bool& target) {
    // An empty valueName is what marks the flag as a boolean to parse, so it never takes the next
    // argument as its value.
    add(Flag{
        std::move(name), {}, std::move(help), {}, [&target](const std::string& v) { return parseSwitch(v, target); }});
}

void CommandLine::device(std::string& target) {
    // The default is set before text() is called, so that the usage shows the default device in
    // quotes.
    target = app::kDefaultDevice;
    text("d", "device", "EFR32 serial device", target);
}

void CommandLine::verbose(bool& target) { boolean("v", "Enable verbose debug output", target); }

const CommandLine::Flag* CommandLine::find(const std::string& name) const {
    for (const Flag& f : flags_)
        if (f.name == name) return &f;
    return nullptr;
}

std::string CommandLine::usage() const {
    std::string out = "Usage of " + program_ + ":\n";
    for (const std::string& line : synopsis_) out += "  " + line + "\n";
    for (const Flag& f : flags_) {
        std::string line = "  -" + f.name;
        // Examples: "  -v" is 4 characters, so its help follows a tab on the same line; "  -d
        // device" is 11, so its help goes on the next line after a tab.
        if (!f.valueName.empty()) line += " " + f.valueName;
        // A one-letter switch keeps its help on its line, as the agent's -v.
        line += line.size() <= 4 ? "\t" : "\n    \t";
        line += f.help;
        if (!f.defaultText.empty()) line += " (default " + f.defaultText + ")";
        out += line + "\n";
    }
    return out;
}

CommandLine::Outcome CommandLine::bad(const std::string& line) const {
    Outcome out;
    out.exitCode = 2;
    out.message = line + "\n" + usage();
    return out;
}

CommandLine::Outcome CommandLine::parse(const std::vector<std::string>& args) const {
    Outcome out;
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string& s = args[i];
        // A lone "-" or an empty string counts as an argument, not as an option, and ends the
        // options.
        if (s.size() < 2 || s[0] != '-') break;  // the first non-option ends the options
        const std::size_t dashes = s[1] == '-' ? 2 : 1;
        // The "--" itself is consumed and does not appear among the arguments.
        if (s == "--") {
            ++i;
            break;
        }
        std::string name = s.substr(dashes);
        // Three dashes ("---x") and a name that starts with '=' ("-=x") are both refused.
        if (name.empty() || name[0] == '-' || name[0] == '=') return bad("bad flag syntax: " + s);
        ++i;
        std::string value;
        bool hasValue = false;
        // The split is at the first '=', so the value may itself contain '=': "-d=a=b" sets -d to
        // "a=b".
        if (const auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            hasValue = true;
        }
        const Flag* flag = find(name);
        if (!flag) {
            // -h and -help act as help only when no flag of that name has been registered.
            if (name == "h" || name == "help") {
                out.exitCode = 2;
                out.message = usage();
                return out;
            }
            return bad("flag provided but not defined: -" + name);
        }
        if (flag->valueName.empty()) {
            // A bare switch is set with "true". A boolean never takes the next argument, so "-json
            // false" sets the switch and leaves "false" as the first tool argument.
            if (!flag->set(hasValue ? value : "true")) {
                std::string why = "invalid boolean value \"" + value;
                why += "\" for -" + name;
                return bad(why + ": parse error");
            }
            continue;
        }
        if (!hasValue) {
            if (i >= args.size()) return bad("flag needs an argument: -" + name);
            // The next argument is taken whatever it looks like, so "-d -v" sets the device to
            // "-v".
            value = args[i++];
        }
        if (!flag->set(value)) {
            std::string why = "invalid value \"" + value;
            why += "\" for flag -" + name;
            return bad(why + ": parse error");
        }
    }
    // Everything from the first non-option, or from just after "--", is passed on in its original
    // order; exitCode stays -1, meaning go on.
    out.arguments.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return out;
}

}  // namespace mp::tooling
