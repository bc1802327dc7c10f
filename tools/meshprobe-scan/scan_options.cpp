#include "scan_options.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>

#include "ncp/firmware/firmware_files.h"

namespace mp::scan {
namespace {

constexpr long kMaxSeconds = 24L * 3600;

ScanParseOutcome fail(const std::string& program, const std::string& line) {
    ScanParseOutcome o;
    o.exitCode = 2;
    o.message = line + "\n" + scanUsage(program);
    return o;
}

bool parseSeconds(const std::string& text, std::chrono::seconds& out) {
    if (text.empty() || text.size() > 6 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const long v = std::stol(text);
    if (v < 1 || v > kMaxSeconds) return false;
    out = std::chrono::seconds(v);
    return true;
}

}  // namespace

std::string scanUsage(const std::string& program) {
    std::string text = app::usage(program);
    // Flags are listed in name order: -d, -firmware-dir, -stall, -timeout, -v.
    const std::string lines =
        "  -firmware-dir dir\n    \tdirectory of the shipped firmware image and its version file (default \"" +
        ncp::kFirmwareDir +
        "\")\n"
        "  -stall seconds\n    \tstop and print what was found when no device job has ended for this long "
        "(default 600)\n"
        "  -timeout seconds\n    \tstop and print what was found this long after the start, whatever the progress "
        "(default 3600)\n";
    const auto v = text.find("  -v\t");
    text.insert(v == std::string::npos ? text.size() : v, lines);
    return text;
}

ScanParseOutcome parseScanOptions(const std::string& program, const std::vector<std::string>& args) {
    ScanParseOutcome out;
    out.options.firmwareDir = ncp::kFirmwareDir;
    // The scan tool's own flags; each returns false for a bad value.
    const std::map<std::string, std::function<bool(const std::string&)>> own = {
        {"firmware-dir",
         [&](const std::string& v) {
             out.options.firmwareDir = v;
             return true;
         }},
        {"stall", [&](const std::string& v) { return parseSeconds(v, out.options.stall); }},
        {"timeout", [&](const std::string& v) { return parseSeconds(v, out.options.timeout); }},
    };

    // Takes the tool's own flags out with the agent's flag syntax (one or two
    // dashes, "=value" or the next argument) and leaves everything else, in
    // order, to the agent's parser. Like it, stops at the first non-option
    // and at "--".
    std::vector<std::string> rest;
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string& s = args[i];
        if (s.size() < 2 || s[0] != '-' || s == "--") break;
        std::string name = s.substr(s[1] == '-' ? 2 : 1);
        const auto eq = name.find('=');
        const bool hasValue = eq != std::string::npos;
        std::string value = hasValue ? name.substr(eq + 1) : std::string();
        if (hasValue) name = name.substr(0, eq);
        if (auto flag = own.find(name); flag != own.end()) {
            ++i;
            if (!hasValue) {
                if (i >= args.size()) return fail(program, "flag needs an argument: -" + name);
                value = args[i++];
            }
            if (!flag->second(value)) {
                std::string why = "invalid value \"" + value;
                why += "\" for flag -";
                why += name;
                why += ": parse error";
                return fail(program, why);
            }
            continue;
        }
        rest.push_back(s);
        ++i;
        // -d takes the next argument as its value, whatever it looks like.
        if (name == "d" && !hasValue && i < args.size()) rest.push_back(args[i++]);
    }
    rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());

    auto parsed = app::parseOptions(program, rest);
    out.options.base = parsed.options;
    if (parsed.exitCode >= 0) {
        out.exitCode = parsed.exitCode;
        // The agent's usage text does not know the tool's flags: show ours instead.
        std::string message = parsed.message;
        const std::string agentUsage = app::usage(program);
        if (message.size() >= agentUsage.size() &&
            message.compare(message.size() - agentUsage.size(), agentUsage.size(), agentUsage) == 0)
            message.replace(message.size() - agentUsage.size(), agentUsage.size(), scanUsage(program));
        out.message = message;
    }
    return out;
}

}  // namespace mp::scan
