// The firmware files of a simulated hub: the GBL image and its version file
// in the firmware directory under the kernel's scratch root (descriptors.h),
// in every state a scenario may give them. The image is written by a GBL
// writer of its own, apart from the agent's image check (src/ncp/firmware),
// so that the two check each other: the scenario knows what it broke, and
// a case judges by that, not by the agent's verdict.
//
// Damage, each a way a real file goes wrong (a full disk, a bad download, a
// power cut, a wrong file), and each a check of the agent's walk:
//   Empty, Zeros, NoHeader, FormatVersion (not 3), ShortHeader, SecondHeader,
//   NoProgram (nothing to program), ShortAppInfo, CutShort (a tag running
//   past the end), NoEnd, EndLength, Crc (a flipped byte), Trailing (a byte
//   after the end tag that is not padding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/random.h"

namespace mp::sim {

class SimDescriptors;

enum class ImageDamage {
    None,
    Empty,
    Zeros,
    NoHeader,
    FormatVersion,
    ShortHeader,
    SecondHeader,
    NoProgram,
    ShortAppInfo,
    CutShort,
    NoEnd,
    EndLength,
    Crc,
    Trailing,
};
inline constexpr ImageDamage kImageDamages[] = {
    ImageDamage::Empty,       ImageDamage::Zeros,        ImageDamage::NoHeader,  ImageDamage::FormatVersion,
    ImageDamage::ShortHeader, ImageDamage::SecondHeader, ImageDamage::NoProgram, ImageDamage::ShortAppInfo,
    ImageDamage::CutShort,    ImageDamage::NoEnd,        ImageDamage::EndLength, ImageDamage::Crc,
    ImageDamage::Trailing,
};
std::string damageName(ImageDamage damage);

// A GBL image of format version 3: header, application info, `program`
// bytes of program data in tags of at most 4 KiB, end tag with its CRC-32,
// then `padding` bytes of 0xFF. Damaged as asked (`random` places the damage).
std::vector<std::uint8_t> gblImage(std::size_t program, std::size_t padding, ImageDamage damage, Random& random);

// CRC-32 as zlib computes it, written here apart from the agent's.
std::uint32_t crc32Of(const std::uint8_t* data, std::size_t len);

// What lies where the image should be.
enum class ImageFile { Good, Damaged, Missing, Huge, Fifo, Directory, ReadError };
// What lies where the version file should be.
enum class VersionFile { Matching, Other, Malformed, Missing, Empty, Fifo, Directory, ReadError };

struct FirmwareSetup {
    std::string dir = "/var/lib/brannoc/meshprobe/firmware";  // as the agent names it
    ImageFile image = ImageFile::Good;
    ImageDamage damage = ImageDamage::None;  // for ImageFile::Damaged
    std::size_t program = 4096;              // program bytes of the image
    std::size_t padding = 0;
    VersionFile version = VersionFile::Matching;
    std::string versionText = "1.2.3";  // the version the chip reports, for Matching
};

// What was put on disk: the good image the scenario meant to ship (the
// bytes a chip may be given, whatever lies in the file), and the file's own.
struct InstalledFirmware {
    std::vector<std::uint8_t> intended;
    std::vector<std::uint8_t> onDisk;  // empty unless the image file holds bytes
    bool imageUsable = false;          // a good, readable image is there
    bool versionUsable = false;        // a readable version file with a version text
    std::string versionOnDisk;         // what the version file holds
};

// Writes the setup under `root` (the kernel's scratch root) and injects the
// read errors it asks for into `sys`.
InstalledFirmware installFirmware(const std::string& root, SimDescriptors& sys, const FirmwareSetup& setup,
                                  Random& random);

}  // namespace mp::sim
