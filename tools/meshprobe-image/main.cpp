// meshprobe-image: will the agent take this firmware image, and what is in
// it? It runs the agent's own checks (ncp/firmware/firmware_files.h) on a
// file, or on a firmware directory as the agent's firmware job reads it,
// and prints what it found.
//
//   meshprobe-image [-json] [-v] FILE
//   meshprobe-image [-json] [-v] -firmware-dir DIR
//
// The result goes to standard output (text, or one JSON document with
// -json), log lines to standard error in the agent's layout; a refusal is
// also logged, as the agent's line at error level. Exit status: 0 the agent
// would take the image (and the version file); 1 it would not, with its
// refusal in the result, or the result could not be written (a fatal line);
// 2 a bad command line. See docs/firmware-tools.md.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "common/log.h"
#include "loop/descriptors.h"
#include "tooling/command_line.h"
#include "tooling/firmware_findings.h"
#include "tooling/firmware_report.h"
#include "tooling/tool_output.h"

namespace {

namespace log = mp::log;
namespace tooling = mp::tooling;

int inspect(int argc, char** argv) {
    const std::string program = argc > 0 ? argv[0] : "meshprobe-image";
    bool json = false;
    bool verbose = false;
    std::string firmwareDir;
    tooling::CommandLine line(program, {"meshprobe-image [flags] FILE", "meshprobe-image [flags] -firmware-dir DIR"});
    line.boolean("json", "print the result as one JSON document", json);
    line.text("firmware-dir", "dir", "check this firmware directory (gecko_ncp.gbl and fw_version) in place of a FILE",
              firmwareDir);
    line.verbose(verbose);
    auto parsed = line.parse(std::vector<std::string>(argv + 1, argv + argc));
    if (parsed.exitCode < 0) {
        const std::size_t files = parsed.arguments.size();
        if (firmwareDir.empty() && files != 1)
            parsed = line.bad(files == 0 ? "an image FILE or -firmware-dir DIR is needed" : "one image FILE only");
        else if (!firmwareDir.empty() && files != 0)
            parsed = line.bad("a FILE and -firmware-dir DIR together: one or the other");
    }
    if (parsed.exitCode >= 0) {
        std::fputs(parsed.message.c_str(), stderr);
        return parsed.exitCode;
    }
    log::SetupLog(verbose ? "debug" : "info");

    // Regular files only: plain reads, nothing here waits.
    mp::loop::SystemDescriptors fds;
    std::string text;
    bool accepted = false;
    if (firmwareDir.empty()) {
        const auto found = mp::tooling::inspectImage(fds, parsed.arguments.front());
        accepted = found.refusal.empty();
        text = json ? tooling::jsonText(mp::tooling::imageJson(found)) : mp::tooling::imageText(found);
    } else {
        const auto found = mp::tooling::inspectDir(fds, firmwareDir);
        accepted = found.refusal.empty();
        text = json ? tooling::jsonText(mp::tooling::dirJson(found)) : mp::tooling::dirText(found);
    }
    if (auto err = tooling::writeResult(text))
        log::startup().fatal("Could not write the result", {log::f("error", err.text())});
    return accepted ? tooling::kExitYes : tooling::kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
    // First of all, so that no file read here can become standard output.
    if (auto err = tooling::prepareStandardDescriptors())
        log::startup().fatal("Could not open the standard descriptors", {log::f("error", err.text())});
    try {
        return inspect(argc, argv);
    } catch (const std::exception& e) {
        log::startup().fatal("Image check failed", {log::f("error", e.what())});
    }
}
