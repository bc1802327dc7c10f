#include "scan_options.h"

#include "ncp/firmware_files.h"

namespace mp::scan {
namespace {

const std::string kFirmwareDirFlag = "firmware-dir";

ScanParseOutcome fail(const std::string& program, const std::string& line) {
    ScanParseOutcome o;
    o.exitCode = 2;
    o.message = line + "\n" + scanUsage(program);
    return o;
}

}  // namespace

std::string scanUsage(const std::string& program) {
    std::string text = app::usage(program);
    // Flags are listed in name order: -d, -firmware-dir, -v.
    const std::string line = "  -" + kFirmwareDirFlag +
                             " dir\n    \tdirectory of the shipped firmware image and its version file (default \"" +
                             ncp::kFirmwareDir + "\")\n";
    const auto v = text.find("  -v\t");
    text.insert(v == std::string::npos ? text.size() : v, line);
    return text;
}

ScanParseOutcome parseScanOptions(const std::string& program, const std::vector<std::string>& args) {
    ScanParseOutcome out;
    out.options.firmwareDir = ncp::kFirmwareDir;

    // Takes -firmware-dir out with the agent's flag syntax (one or two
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
        if (name == kFirmwareDirFlag) {
            ++i;
            if (!hasValue) {
                if (i >= args.size()) return fail(program, "flag needs an argument: -" + kFirmwareDirFlag);
                value = args[i++];
            }
            out.options.firmwareDir = value;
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
        // The agent's usage text does not know -firmware-dir: show ours instead.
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
