// A small writer of GBL images for the tests, the demo and the fuzz seeds:
// tags in the order they are added, the end tag with the CRC-32 of
// everything before its value. Broken images are made by adding tags with
// wrong lengths, leaving the end tag out, or changing bytes of the result.
//
//   auto image = mp::test::GblWriter().header().appInfo(1, 0x01020300, 0).program(0, data).end();
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ncp/firmware/gbl_image.h"

namespace mp::test {

class GblWriter {
public:
    // The header tag: format version and type flags (ncp::kGblTypeEncrypted, ncp::kGblTypeSigned).
    GblWriter& header(std::uint32_t type = 0, std::uint32_t formatVersion = 0x03000000);
    // The application info tag: type, version, capabilities and a 16-byte product id.
    GblWriter& appInfo(std::uint32_t type, std::uint32_t version, std::uint32_t capabilities);
    // A program data tag: the flash address, then the bytes.
    GblWriter& program(std::uint32_t address, const std::vector<std::uint8_t>& data);
    // Any tag. `length` is what the tag says its value's length is; by
    // default the value's true length.
    GblWriter& tag(std::uint32_t id, const std::vector<std::uint8_t>& value, std::int64_t length = -1);
    // The bytes so far, without an end tag.
    const std::vector<std::uint8_t>& bytes() const { return out_; }
    // The bytes so far followed by the end tag with its CRC-32, and `padding`
    // bytes of `fill` after it (as flash tools and XMODEM leave).
    std::vector<std::uint8_t> end(std::size_t padding = 0, std::uint8_t fill = 0xFF) const;

private:
    std::vector<std::uint8_t> out_;
};

// A complete, valid image with `programBytes` bytes of program data in as
// few tags of at most 4 KiB as hold it: header, application info (Zigbee,
// version 0x07040300), program data, end tag.
std::vector<std::uint8_t> syntheticGbl(std::size_t programBytes);

// The same image shape with exactly `totalBytes` bytes in the file (at least
// kMinSyntheticGblSize): as much program data as fits, so that a test that
// counts blocks or bytes on the line can choose the size of what is flashed.
inline constexpr std::size_t kMinSyntheticGblSize = 76;
std::vector<std::uint8_t> syntheticGblOfSize(std::size_t totalBytes);

// Writes bytes to a file; false when that fails.
bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace mp::test
