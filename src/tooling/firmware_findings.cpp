#include "tooling/firmware_findings.h"

#include "common/fatal.h"
#include "common/log.h"
#include "ncp/firmware/firmware_files.h"

namespace mp::tooling {
namespace {

// The agent's line for a refusal, told as the agent would tell it but at
// error level: the tool goes on to print what it found.
std::string tellRefusal(const Err& err) {
    if (const FatalLine* line = err.fatalLine(); line && line->context)
        line->context->error(line->message, line->fields);
    else
        log::error(err.text());
    return err.text();
}

}  // namespace

std::string appVersionText(std::uint32_t version) {
    return std::to_string(version >> 24) + "." + std::to_string((version >> 16) & 0xFF) + "." +
           std::to_string((version >> 8) & 0xFF);
}

ImageFindings inspectImage(loop::Descriptors& fds, const std::string& path) {
    ImageFindings out;
    out.path = path;
    auto [image, err] = ncp::readImageFile(fds, path, [&out](const ncp::GblTag& tag) { out.tags.push_back(tag); });
    // Walked (accepted, or refused by the walk): the bytes are there.
    if (!err || !image.bytes.empty()) {
        out.size = image.bytes.size();
        out.gbl = image.gbl;
    }
    if (err) out.refusal = tellRefusal(err);
    return out;
}

DirFindings inspectDir(loop::Descriptors& fds, const std::string& dir) {
    DirFindings out;
    out.dir = dir;
    auto [imagePath, missing] = ncp::GetPathBin(fds, dir);
    if (missing) {
        // As the agent names it; the version file beside it is still read.
        imagePath = dir + (dir.ends_with('/') ? "" : "/") + ncp::kFirmwareImageName;
        out.image.path = imagePath;
        out.image.refusal = tellRefusal(missing);
    } else {
        out.image = inspectImage(fds, imagePath);
    }

    out.version.path = ncp::versionPathOf(imagePath);
    auto [text, bad] = ncp::readVersionFile(fds, out.version.path);
    if (bad)
        out.version.refusal = tellRefusal(bad);
    else
        out.version.text = text;

    // The agent's order: the image's presence, the version, the image's content.
    out.refusal = !missing && bad ? out.version.refusal : out.image.refusal;

    if (out.version.text && out.image.gbl && out.image.refusal.empty()) {
        if (!out.image.gbl->app) {
            out.warnings.push_back(
                "the image holds no application info tag: its version cannot be compared with "
                "fw_version " +
                *out.version.text);
        } else {
            const std::string imageVersion = appVersionText(out.image.gbl->app->version);
            out.versionsAgree = imageVersion == *out.version.text;
            if (!*out.versionsAgree)
                out.warnings.push_back("fw_version " + *out.version.text +
                                       " differs from the image's application version " +
                                       ncp::hex32(out.image.gbl->app->version) + " read as " + imageVersion +
                                       ": with this pair every start of the agent goes to the bootloader or an "
                                       "update and ends with exit 1");
        }
    }
    for (const std::string& w : out.warnings) log::startup().warn("Firmware directory: " + w);
    return out;
}

}  // namespace mp::tooling
