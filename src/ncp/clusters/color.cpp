/*
 * Implements the Color Control record. Each set method is one requestAttrSet call on that set's
 * description in color.h, and the constructor runs all five sets through discoverRecord. The JSON
 * form puts the reporting map and both capability sets ahead of the sets.
 */
#include "ncp/clusters/color.h"

namespace mp::ncp {

Err Color::infoAttrReq(Requester& requester) { return requestAttrSet(requester, color::kInfo, *this); }
Err Color::enhancedAttrReq(Requester& requester) { return requestAttrSet(requester, color::kEnhanced, *this); }
Err Color::colorPrimariesAttrReq(Requester& requester) { return requestAttrSet(requester, color::kPrimaries, *this); }
Err Color::colorAddPrimAttrReq(Requester& requester) { return requestAttrSet(requester, color::kAddPrim, *this); }
Err Color::colorPointSetAttrReq(Requester& requester) { return requestAttrSet(requester, color::kPointSet, *this); }

void Color::parseColorCapabilities() {
    // The name comes from bit 7 of the Enhanced flags; with it, ColorCapabilities 0x19 adds
    // CCHueSaturation, CCXY and CCColorTemperature.
    if (HasCapability("ColorCapabilities"))
        addCapabilities(ccapabilities, ColorEnhanced.ColorCapabilities, color::kColorCapabilityBits);
}

std::optional<Color> newColor(Requester& requester, std::uint16_t udid, std::uint8_t endpoint) {
    return discoverRecord<Color>(requester, udid, endpoint);
}

nlohmann::ordered_json Color::toJson() const {
    auto valueMap = nlohmann::ordered_json::object();
    // JSON object keys are strings, so key 2 is written as "2".
    for (const auto& [id, value] : reporting.attrValueMap) valueMap[std::to_string(id)] = value;
    auto out = headJson(*this);
    out["reporting"] = {{"attrValueMap", valueMap}, {"reportChan", nullptr}};
    out["capabilities"] = capabilitiesJson(capabilities);
    out["ccapabilities"] = capabilitiesJson(ccapabilities);
    addSetsJson(out, *this);
    return out;
}

}  // namespace mp::ncp
