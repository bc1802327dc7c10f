#include "support/gbl_writer.h"

#include <algorithm>
#include <fstream>

#include "support/firmware_dir.h"

namespace mp::test {
namespace {

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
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
    put32(out_, static_cast<std::uint32_t>(length < 0 ? static_cast<std::int64_t>(value.size()) : length));
    out_.insert(out_.end(), value.begin(), value.end());
    return *this;
}

std::vector<std::uint8_t> GblWriter::end(std::size_t padding) const {
    std::vector<std::uint8_t> out = out_;
    put32(out, ncp::kGblEndTag);
    put32(out, 4);
    put32(out, ncp::crc32(out));
    out.insert(out.end(), padding, 0xFF);
    return out;
}

std::vector<std::uint8_t> syntheticGbl(std::size_t programBytes) {
    const std::vector<std::uint8_t> data = FirmwareDir::pattern(programBytes);
    GblWriter gbl;
    gbl.header().appInfo(0x01, 0x07040300, 0);
    constexpr std::size_t kChunk = 4096;
    for (std::size_t at = 0; at < data.size(); at += kChunk) {
        const auto first = data.begin() + static_cast<std::ptrdiff_t>(at);
        const auto last = data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + kChunk));
        gbl.program(static_cast<std::uint32_t>(at), std::vector<std::uint8_t>(first, last));
    }
    return gbl.end();
}

bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return out.good();
}

}  // namespace mp::test
