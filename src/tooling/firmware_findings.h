// What a tool learns about a firmware image, or a firmware directory, by
// running the agent's own checks on it (ncp/firmware/firmware_files.h): the
// image's metadata as far as the walk got, and the verdict in the agent's
// words. meshprobe-image shows it; a tool that talks to the chip reads the
// firmware directory with it, as the agent would.
//
// Used on a tool's main thread; rendered by firmware_report.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "loop/descriptors.h"
#include "ncp/firmware/gbl_image.h"

namespace mp::tooling {

struct ImageFindings {
    std::string path;
    std::optional<std::size_t> size;   // bytes walked; none when the file was refused before
    std::optional<ncp::GblImage> gbl;  // what the walk learnt, a refused image's too
    std::vector<ncp::GblTag> tags;     // every whole tag the walk reached
    std::string refusal;               // the agent's fatal line; empty: accepted
};

struct VersionFindings {
    std::string path;
    std::optional<std::string> text;  // the version the agent reads
    std::string refusal;
};

struct DirFindings {
    std::string dir;
    ImageFindings image;
    VersionFindings version;
    std::string refusal;                // the first the agent meets; empty: both accepted
    std::optional<bool> versionsAgree;  // none: no version to compare on one side
    std::vector<std::string> warnings;
};

// The agent's image check on the file at `path`.
ImageFindings inspectImage(loop::Descriptors& fds, const std::string& path);

// The firmware directory as the agent's firmware job reads it: the image
// must exist, then the version file must hold a version, then the image must
// pass its check; the first failure is the refusal. Both files are inspected
// whatever the other gives, so the result shows each. The image's
// application version is read as appVersionText gives it and compared with
// fw_version; a difference, or an image without application info, is a
// warning (the files are still taken).
DirFindings inspectDir(loop::Descriptors& fds, const std::string& dir);

// The application version of a GBL image as a version the chip reports:
// its three high bytes as major.minor.patch (0x07040300 is 7.4.3); the low
// byte, a build number, is not part of it.
std::string appVersionText(std::uint32_t version);

}  // namespace mp::tooling
