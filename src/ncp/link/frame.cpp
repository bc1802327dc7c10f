/*
 * Builds and parses the wire form of one frame, and renders frames and signatures for logs.
 * toBytes and fromBytes both rely on checksum(), which sums the start, length, group, code and
 * data bytes; validateResponse reads the status byte of a decoded response.
 */
#include "ncp/link/frame.h"

#include <cstdio>

#include "ncp/link/vocabulary.h"

namespace mp::ncp {

std::uint8_t Frame::checksum() const {
    // With group 0x21, code 0 and no data, s is 0xAA + 0x21 = 0xCB and the FCS is 0x35, so all
    // five bytes sum to 0x100.
    unsigned s = kSof + (Data.size() & 0xFF) + Group + Code;
    for (auto b : Data) s += b;
    return static_cast<std::uint8_t>((256 - (s & 0xFF)) & 0xFF);
}

Bytes Frame::toBytes() const {
    Bytes out;
    out.reserve(Data.size() + 5);
    out.push_back(kSof);
    out.push_back(static_cast<std::uint8_t>(Data.size() & 0xFF));
    out.push_back(Group);
    out.push_back(Code);
    out.insert(out.end(), Data.begin(), Data.end());
    out.push_back(checksum());
    return out;
}

Err Frame::validateResponse(std::uint8_t minLen) const {
    // A non-zero status outranks a short payload; empty data goes on to the length check.
    if (!Data.empty() && Data[0] != 0) return statusError(Data[0]);
    if ((Data.size() & 0xFF) >= minLen) return {};
    return statusError(status::MalformedCommand);
}

namespace {
std::string hexUpper(unsigned v) {  // the "%#X" form: 0X55, 0X5
    char buf[16];
    std::snprintf(buf, sizeof buf, "0X%X", v);
    return buf;
}
}  // namespace

Result<Frame> fromBytes(const std::uint8_t* b, std::size_t len) {
    if (len < 5) return {Frame{}, error("Incomplete frame, must be at least 5 bytes")};
    if (b[0] != kSof) return {Frame{}, error("Invalid SOF byte, expected 0xAA, got " + hexUpper(b[0]))};
    // The length byte must account for every byte: a longer or shorter buffer is refused.
    if (len != static_cast<std::size_t>(b[1]) + 5) return {Frame{}, error("Invalid payload length")};
    Frame fr;
    fr.Group = b[2];
    fr.Code = b[3];
    fr.Data.assign(b + 4, b + len - 1);
    fr.Fcs = b[len - 1];
    const auto expected = fr.checksum();
    if (expected != fr.Fcs)
        return {fr, error("FCS mismatch, expected " + hexUpper(expected) + ", got " + hexUpper(fr.Fcs))};
    return {fr, {}};
}

std::string frameText(const Frame& fr) {
    std::string s = "{" + std::to_string(fr.Group) + " " + std::to_string(fr.Code) + " [";
    for (std::size_t i = 0; i < fr.Data.size(); ++i) {
        if (i) s += ' ';
        s += std::to_string(fr.Data[i]);
    }
    s += "] " + std::to_string(fr.Fcs) + "}";
    return s;
}

std::string signatureText(std::uint16_t sig) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04x", sig);
    return buf;
}

}  // namespace mp::ncp
