/*
 * Builds GBL images as a sequence of tags, each an id and a length as little-endian 32-bit words
 * followed by its value. The chainable methods append these tags to out_, and end() copies the
 * result and closes it with the end tag and a CRC-32. syntheticGbl() and syntheticGblOfSize() size
 * valid images by spreading pattern bytes over program tags.
 */
#include "support/gbl_writer.h"

#include <algorithm>
#include <fstream>

#include "support/firmware_dir.h"

namespace mp::test {
namespace {

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    // Least significant byte first: 0x12345678 is written as 78 56 34 12.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

GblWriter& GblWriter::header(std::uint32_t type, std::uint32_t formatVersion) {
    std::vector<std::uint8_t> value;
    put32(value, formatVersion);
    put32(value, type);
    return tag(ncp::kGblHeaderTag, value);
}

GblWriter& GblWriter::appInfo(std::uint32_t type, std::uint32_t version, std::uint32_t capabilities) {
    std::vector<std::uint8_t> value;
    put32(value, type);
    put32(value, version);
    put32(value, capabilities);
    for (std::uint8_t i = 0; i < 16; ++i) value.push_back(static_cast<std::uint8_t>(0xA0 + i));  // product id
    return tag(ncp::kGblAppInfoTag, value);
}

GblWriter& GblWriter::program(std::uint32_t address, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> value;
    put32(value, address);
    value.insert(value.end(), data.begin(), data.end());
    return tag(ncp::kGblProgramTag, value);
}

GblWriter& GblWriter::tag(std::uint32_t id, const std::vector<std::uint8_t>& value, std::int64_t length) {
    put32(out_, id);
    // A negative length stands for the value's true size; any other length is written as given,
    // even when it differs from the bytes that follow.
    put32(out_, static_cast<std::uint32_t>(length < 0 ? static_cast<std::int64_t>(value.size()) : length));
    out_.insert(out_.end(), value.begin(), value.end());
    return *this;
}

std::vector<std::uint8_t> GblWriter::end(std::size_t padding, std::uint8_t fill) const {
    // Works on a copy, so end() can be called repeatedly and tags added later still come before
    // the end tag.
    std::vector<std::uint8_t> out = out_;
    put32(out, ncp::kGblEndTag);
    put32(out, 4);
    // The CRC covers every byte so far, including the end tag's own id and length words.
    put32(out, ncp::crc32(out));
    out.insert(out.end(), padding, fill);
    return out;
}

namespace {

constexpr std::size_t kChunk = 4096;              // program data per tag, at most
constexpr std::size_t kProgramTagOverhead = 12;   // id, length, flash address
// Each tag costs 8 bytes of id and length: the header is 8 + 8, the application info 8 + 12 + 16,
// the end tag 8 + 4.
constexpr std::size_t kFixedSize = 16 + 36 + 12;  // header, application info, end tag

// Header, application info, `tags` program data tags sharing `programBytes`
// evenly (each at most kChunk), end tag.
std::vector<std::uint8_t> imageOf(std::size_t programBytes, std::size_t tags) {
    const std::vector<std::uint8_t> data = FirmwareDir::pattern(programBytes);
    GblWriter gbl;
    gbl.header().appInfo(0x01, 0x07040300, 0);
    std::size_t at = 0;
    for (std::size_t i = 0; i < tags; ++i) {
        // The first tags take one extra byte each of the remainder, so 10 bytes over 3 tags gives
        // 4, 3 and 3; each tag's flash address is its offset in the data.
        const std::size_t n = programBytes / tags + (i < programBytes % tags ? 1 : 0);
        const auto first = data.begin() + static_cast<std::ptrdiff_t>(at);
        gbl.program(static_cast<std::uint32_t>(at),
                    std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(n)));
        at += n;
    }
    return gbl.end();
}

}  // namespace

std::vector<std::uint8_t> syntheticGbl(std::size_t programBytes) {
    // Rounds up to whole tags of 4096 bytes: 40000 bytes needs 10 tags of 4000, and zero bytes
    // still gets one empty tag.
    return imageOf(programBytes, std::max<std::size_t>(1, (programBytes + kChunk - 1) / kChunk));
}

std::vector<std::uint8_t> syntheticGblOfSize(std::size_t totalBytes) {
    totalBytes = std::max(totalBytes, kMinSyntheticGblSize);
    // The fewest tags whose data and overhead hold what is left of the file.
    const std::size_t rest = totalBytes - kFixedSize;
    const std::size_t tags =
        std::max<std::size_t>(1, (rest + kChunk + kProgramTagOverhead - 1) / (kChunk + kProgramTagOverhead));
    return imageOf(rest - tags * kProgramTagOverhead, tags);
}

bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // good() is false when the file could not be opened or the write failed.
    return out.good();
}

}  // namespace mp::test
