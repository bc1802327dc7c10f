// The firmware shipped on the hub's disk: the GBL image that the XMODEM
// upload sends to the chip's bootloader, and the text file with its version
// that the version check compares with the chip's.
//
// Used by discovery (the version), the firmware update (both files, checked
// before anything changes the chip) and the image tool, which runs these
// very checks on a file or directory it is given.
//
// The directory is built in; it is a parameter so that tests and the tools
// can point elsewhere. The files are read through the loop's descriptors
// (plain calls, never a wait), so that a simulation can stand behind them.
// A missing image, an unreadable image or version file and a file that
// fails its check are errors that end the agent: each carries its fatal
// line (common/fatal.h), service=ncp, which the program writes.
//
// No state; the loop's thread (any thread for the wrappers at the end).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "loop/descriptors.h"
#include "ncp/firmware/gbl_image.h"

namespace mp::ncp {

inline const std::string kFirmwareDir = "/var/lib/brannoc/meshprobe/firmware/";
inline const std::string kFirmwareImageName = "gecko_ncp.gbl";
inline const std::string kFirmwareVersionName = "fw_version";

// Bounds on what is read from disk. No EFR32 has more than 1.5 MiB of flash,
// so 2 MiB holds any image a chip can take. The cap also bounds the upload:
// its deadline (xmodem.h) for a 2 MiB image is 766 s, which the unit's
// TimeoutStopSec must stay above (docs/firmware-update.md has the sums).
// A version text is a few characters (its form bounds it, isVersionText);
// white space around it is ignored, so the file is read up to a generous
// 4 KiB and the trimmed text is what is judged.
inline constexpr std::size_t kMaxImageSize = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxVersionFileSize = 4096;

// The image path, dir + "gecko_ncp.gbl" (a '/' is put between them when dir
// lacks one). An error with the fatal line "path:'<path>' not found" when the
// image does not exist; any other failure of the status query still gives
// the path.
Result<std::string> GetPathBin(loop::Descriptors& fds, const std::string& dir = kFirmwareDir);

// The whole image, read and checked before the chip is told to take it
// (readImageFile).
Result<std::vector<std::uint8_t>> readFileBin(loop::Descriptors& fds, const std::string& dir = kFirmwareDir);

// The shipped version text (readVersionFile of the version file, whose path
// is the image path with its first "gecko_ncp.gbl" replaced by "fw_version").
Result<std::string> getBundledFwVersion(loop::Descriptors& fds, const std::string& dir = kFirmwareDir);

// ---- the checks on a file named directly (the firmware job, the image tool)

// An image that passed every check: its bytes and what the walk learnt.
struct FirmwareImage {
    std::vector<std::uint8_t> bytes;
    GblImage gbl;
};

// Reads the image at `path` (logged: "Reading firmware from file: <path>",
// then "Firmware loaded to buffer from file"): a regular file (symbolic links followed), not
// empty, at most kMaxImageSize bytes; otherwise the fatal line "Can't read
// file Err: <error>", the error naming the file and the reason. The bytes are
// then walked (gbl_image.h): only a GBL image of format version 3 with
// something to program passes; otherwise "Firmware image failed its GBL
// check: <path>: <check>". A valid image is logged at info with its header
// flags and application info, the padding after its end tag at debug (it is
// sent too). `onTag` sees every tag the walk reaches (the image tool lists
// them, a refused image's too). An image that fails its GBL check comes
// back with the error and, beside it, its bytes and what the walk learnt.
Result<FirmwareImage> readImageFile(loop::Descriptors& fds, const std::string& path, const GblTagVisitor& onTag = {});

// Reads the version file at `path` and gives its text, white space and line
// ends around it removed. The fatal line "Can't load firmware version file
// .Err :<error>" when it cannot be read, is not a regular file, is longer
// than kMaxVersionFileSize bytes, or, once trimmed, holds no version text,
// one with control characters (two lines, for instance) or anything but a
// version the chip can report (isVersionText, with the text in the field
// "text"); the error names the file.
Result<std::string> readVersionFile(loop::Descriptors& fds, const std::string& path);

// The version file beside an image: its path with the first "gecko_ncp.gbl"
// replaced by "fw_version".
std::string versionPathOf(std::string imagePath);

// True for the text the chip's version answer gives: three decimal numbers
// 0-255 joined by full stops, without leading zeros ("1.2.3", "10.0.255").
bool isVersionText(std::string_view text);

// ---- the earlier form, for callers not yet moved: each writes the fatal
// line of a failure itself and ends the process. Going once every caller
// takes the errors above.
std::string GetPathBin(const std::string& dir = kFirmwareDir);
std::vector<std::uint8_t> readFileBin(const std::string& dir = kFirmwareDir);
std::string getBundledFwVersion(const std::string& dir = kFirmwareDir);

}  // namespace mp::ncp
