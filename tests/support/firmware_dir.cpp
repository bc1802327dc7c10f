/*
 * Writes an image and optional version text into a fresh temporary directory, which the destructor
 * removes, and supplies reproducible filler bytes for images.
 */
#include "support/firmware_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace mp::test {

FirmwareDir::FirmwareDir(const std::vector<std::uint8_t>& image, const std::string& versionText) {
    path_ = makeTempDir("mp-fw-") + "/";
    std::ofstream(path_ + "gecko_ncp.gbl", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    if (!versionText.empty()) std::ofstream(path_ + "fw_version") << versionText;
}

FirmwareDir::~FirmwareDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::uint8_t> FirmwareDir::pattern(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    // The fixed seed and a linear congruential step make every call with the same n return the
    // same bytes; each byte is the top byte of the state.
    std::uint32_t x = 0x12345678;
    for (auto& b : out) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return out;
}

}  // namespace mp::test
