#include "ncp/clusters/attribute_set.h"

#include "common/log.h"

namespace mp::ncp {

void addCapabilities(Capabilities& set, std::uint16_t flags, std::span<const CapabilityBit> bits) {
    for (const auto& bit : bits)
        if (flags & bit.mask) set.emplace(bit.name);
}

Bytes attrSetData(std::uint16_t udid, std::uint8_t endpoint) {
    return {static_cast<std::uint8_t>(udid & 0xFF), static_cast<std::uint8_t>(udid >> 8), endpoint};
}

Result<Frame> exchangeAttrSet(Requester& requester, const AttrSet& set, const Bytes& data) {
    Frame request;
    request.Group = set.group;
    request.Code = set.code;
    request.Data = data;
    auto response = requester.sendSync(request, set.timeoutSeconds);
    if (!response.ok()) return response;
    if (Err err = response.value.validateResponse(set.minLength)) {
        if (set.rejectMessage) log::ncp().warn(set.rejectMessage, {log::f("error", err.text())});
        return {std::move(response.value), std::move(err)};
    }
    return response;
}

std::uint16_t capabilityFlags(const AttrSet& set, const Bytes& data) {
    ByteReader reader(data, 1);
    switch (set.flags) {
        case FlagsField::U8: {
            std::uint8_t flags = 0;
            reader.u8(flags);
            return flags;
        }
        case FlagsField::U16: {
            std::uint16_t flags = 0;
            reader.u16(flags);
            return flags;
        }
        case FlagsField::None:
            break;
    }
    return 0;
}

bool setDiscovered(const Err& err, const AttrSet& set) {
    if (!err) return true;
    log::ncp().warn(set.failMessage, {log::f("error", err.text())});
    return false;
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
        bool valid = len > 0 && i + len <= raw.size();
        for (std::size_t k = 1; valid && k < len; ++k) {
            const auto b = static_cast<unsigned char>(raw[i + k]);
            valid = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        }
        if (valid) {
            out.append(raw.substr(i, len));
            i += len;
        } else {
            out += kReplacement;
            ++i;
        }
    }
    return out;
}

}  // namespace mp::ncp
