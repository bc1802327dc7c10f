/*
 * Out-of-line helpers for attribute tables: flag bits become capability names, a capability set
 * becomes a sorted JSON array, and device text becomes well-formed UTF-8 for JSON.
 */
#include "ncp/clusters/attribute_table.h"

namespace mp::ncp {

void addCapabilities(Capabilities& set, std::uint16_t flags, std::span<const CapabilityBit> bits) {
    // emplace ignores a name that is already present, so repeated calls never duplicate a name.
    for (const auto& bit : bits)
        if (flags & bit.mask) set.emplace(bit.name);
}

nlohmann::ordered_json capabilitiesJson(const Capabilities& set) {
    auto names = nlohmann::ordered_json::array();
    for (const auto& name : set) names.push_back(name);
    return names;
}

std::string jsonText(std::string_view raw) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        const auto c = static_cast<unsigned char>(raw[i]);
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF leave len at 0 and are always replaced.
        if (c < 0x80)
            len = 1;
        else if (c >= 0xC2 && c <= 0xDF)
            len = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        // A sequence cut off by the end of the input counts as invalid.
        bool valid = len > 0 && i + len <= raw.size();
        for (std::size_t k = 1; valid && k < len; ++k) {
            const auto b = static_cast<unsigned char>(raw[i + k]);
            valid = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        }
        if (valid) {
            out.append(raw.substr(i, len));
            i += len;
        } else {
            // Only the lead byte is replaced, and scanning resumes at the next byte: "\xC3A" gives
            // U+FFFD, then "A".
            out += kReplacement;
            ++i;
        }
    }
    return out;
}

}  // namespace mp::ncp
