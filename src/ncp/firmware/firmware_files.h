// The firmware shipped on the hub's disk: the GBL image that the XMODEM
// upload sends to the chip's bootloader, and the text file with its version
// that the version check compares with the chip's.
//
// The directory is built in; it is a parameter only so that tests can point
// at a temporary directory. A missing image, an unreadable image or an
// unreadable version file is logged at fatal level and ends the process:
// none of these functions returns without its result.
//
// No state; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
// lacks one). Fatal "path:'<path>' not found" when the image does not exist;
// any other failure of the status query still returns the path.
std::string GetPathBin(const std::string& dir = kFirmwareDir);

// The whole image, read and checked before the chip is told to take it: a
// regular file (symbolic links followed), not empty, at most kMaxImageSize
// bytes. Fatal "Can't read file Err: <error>" otherwise; the error names the
// file and the reason.
// The image is then walked (gbl_image.h): only a GBL image of format
// version 3 with something to program passes. A failed check is fatal,
// "Firmware image failed its GBL check: <path>: <check>"; a valid image is
// logged at info with its header flags and application info, the padding
// after its end tag at debug (it is sent too).
std::vector<std::uint8_t> readFileBin(const std::string& dir = kFirmwareDir);

// The shipped version text, white space and line ends around it removed.
// The version file's path is the image path with its first "gecko_ncp.gbl"
// replaced by "fw_version". Fatal "Can't load firmware version file .Err :<error>"
// when it cannot be read, is not a regular file, is longer than
// kMaxVersionFileSize bytes, or, once trimmed, holds no version text, one with control
// characters (two lines, for instance) or anything but a version the chip can
// report (isVersionText); the error names the file.
std::string getBundledFwVersion(const std::string& dir = kFirmwareDir);

// True for the text the chip's version answer gives: three decimal numbers
// 0-255 joined by full stops, without leading zeros ("1.2.3", "10.0.255").
bool isVersionText(std::string_view text);

}  // namespace mp::ncp
