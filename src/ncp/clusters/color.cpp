#include "ncp/clusters/color.h"

namespace mp::ncp {
namespace {

constexpr CapabilityBit kInfoBits[] = {
    {0x01, "CurrentHue"}, {0x02, "CurrentSaturation"},      {0x04, "RemainingTime"}, {0x08, "CurrentX"},
    {0x10, "CurrentY"},   {0x20, "ColorTemperatureMireds"}, {0x40, "ColorMode"},     {0x80, "Options"},
};

constexpr CapabilityBit kEnhancedBits[] = {
    {0x0001, "EnhancedCurrentHue"},
    {0x0002, "EnhancedColorMode"},
    {0x0004, "ColorLoopActive"},
    {0x0008, "ColorLoopDirection"},
    {0x0010, "ColorLoopTime"},
    {0x0020, "ColorLoopStartEnhancedHue"},
    {0x0040, "ColorLoopStoredEnhancedHue"},
    {0x0080, "ColorCapabilities"},
    {0x0100, "ColorTempPhysicalMinMireds"},
    {0x0200, "ColorTempPhysicalMaxMireds"},
    {0x0400, "CoupleColorTempToLevelMinMired"},
    {0x0800, "StartUpColorTemperatureMired"},
};

// Bit 7 adds "ColorPointIntensity", without the G: the name is kept exactly.
constexpr CapabilityBit kPointSetBits[] = {
    {0x0001, "WhitePointX"},  {0x0002, "WhitePointY"},          {0x0004, "ColorPointRX"},
    {0x0008, "ColorPointRY"}, {0x0010, "ColorPointRIntensity"}, {0x0020, "ColorPointGX"},
    {0x0040, "ColorPointGY"}, {0x0080, "ColorPointIntensity"},  {0x0100, "ColorPointBX"},
    {0x0200, "ColorPointBY"}, {0x0400, "ColorPointBIntensity"},
};

constexpr CapabilityBit kColorCapabilityBits[] = {
    {0x01, "CCHueSaturation"},    {0x02, "CCEnhanced"}, {0x04, "CCColorLoop"}, {0x08, "CCXY"},
    {0x10, "CCColorTemperature"},
};

constexpr const char* kLaterSetsRejected = "Failed to discover color control info attributes";

constexpr AttrSet kInfo{
    0x2A, 0x00, 10, 14, nullptr, "Failed to discover Color Control Info attribute set", FlagsField::U8, kInfoBits};
constexpr AttrSet kEnhanced{
    0x2A,         0x01, 10, 24, nullptr, "Failed to discover Color Control Enhanced attribute set", FlagsField::U16,
    kEnhancedBits};
constexpr AttrSet kPrimaries{
    0x2A, 0x02, 10, 19, kLaterSetsRejected, "Failed to discover Color Control Primaries Information attribute set"};
constexpr AttrSet kAddPrimary{
    0x2A, 0x03, 10, 18, kLaterSetsRejected, "Failed to discover Color Control Add prim attribute set"};
constexpr AttrSet kPointSet{0x2A,
                            0x04,
                            10,
                            22,
                            kLaterSetsRejected,
                            "Failed to discover Color Control point settings attribute set",
                            FlagsField::U16,
                            kPointSetBits};

}  // namespace

Err Color::infoAttrReq(Requester& requester) {
    return requestAttrSet(requester, kInfo, udid, endpoint, &capabilities, ColorInfo,
                          [](ByteReader& r, ColorInfoAttrs& v) {
                              r.skip(1)  // flags
                                  .u8(v.CurrentHue)
                                  .u8(v.CurrentSaturation)
                                  .u16(v.RemainingTime)
                                  .u16(v.CurrentX)
                                  .u16(v.CurrentY)
                                  .u16(v.ColorTemperatureMireds)
                                  .u8(v.ColorMode)
                                  .u8(v.Options);
                          });
}

Err Color::enhancedAttrReq(Requester& requester) {
    Err err = requestAttrSet(requester, kEnhanced, udid, endpoint, &capabilities, ColorEnhanced,
                             [](ByteReader& r, ColorEnhancedAttrs& v) {
                                 r.skip(2)  // flags
                                     .u16(v.EnhancedCurrentHue)
                                     .u8(v.EnhancedColorMode)
                                     .u8(v.ColorLoopActive)
                                     .u8(v.ColorLoopDirection)
                                     .u16(v.ColorLoopTime)
                                     .u16(v.ColorLoopStartEnhancedHue)
                                     .u16(v.ColorLoopStoredEnhancedHue)
                                     .u16(v.ColorCapabilities)
                                     .u16(v.ColorTempPhysicalMinMireds)
                                     .u16(v.ColorTempPhysicalMaxMireds)
                                     .u16(v.CoupleColorTempToLevelMinMired)
                                     .u16(v.StartUpColorTemperatureMired);
                             });
    if (!err) parseColorCapabilities();
    return err;
}

void Color::parseColorCapabilities() {
    if (HasCapability("ColorCapabilities"))
        addCapabilities(ccapabilities, ColorEnhanced.ColorCapabilities, kColorCapabilityBits);
}

Err Color::colorPrimariesAttrReq(Requester& requester) {
    return requestAttrSet(requester, kPrimaries, udid, endpoint, nullptr, ColorPrimaries,
                          [](ByteReader& r, ColorPrimariesAttrs& v) {
                              r.skip(2)  // not read
                                  .u8(v.NumberOfPrimaries)
                                  .u16(v.Primary1X)
                                  .u16(v.Primary1Y)
                                  .u8(v.Primary1Intensity)
                                  .u16(v.Primary2X)
                                  .u16(v.Primary2Y)
                                  .u8(v.Primary2Intensity)
                                  .u16(v.Primary3X)
                                  .u16(v.Primary3Y)
                                  .u8(v.Primary3Intensity);
                          });
}

Err Color::colorAddPrimAttrReq(Requester& requester) {
    return requestAttrSet(requester, kAddPrimary, udid, endpoint, nullptr, ColorAddPrim,
                          [](ByteReader& r, ColorAddPrimAttrs& v) {
                              r.skip(2)  // not read
                                  .u16(v.Primary4X)
                                  .u16(v.Primary4Y)
                                  .u8(v.Primary4Intensity)
                                  .u16(v.Primary5X)
                                  .u16(v.Primary5Y)
                                  .u8(v.Primary5Intensity)
                                  .u16(v.Primary6X)
                                  .u16(v.Primary6Y)
                                  .u8(v.Primary6Intensity);
                          });
}

Err Color::colorPointSetAttrReq(Requester& requester) {
    return requestAttrSet(requester, kPointSet, udid, endpoint, &capabilities, ColorPointSet,
                          [](ByteReader& r, ColorPointSetAttr& v) {
                              r.skip(2)  // flags
                                  .u16(v.WhitePointX)
                                  .u16(v.WhitePointY)
                                  .u16(v.ColorPointRX)
                                  .u16(v.ColorPointRY)
                                  .u8(v.ColorPointRIntensity)
                                  .u16(v.ColorPointGX)
                                  .u16(v.ColorPointGY)
                                  .u8(v.ColorPointGIntensity)
                                  .u16(v.ColorPointBX)
                                  .u16(v.ColorPointBY)
                                  .u8(v.ColorPointBIntensity);
                          });
}

std::optional<Color> newColor(Requester& requester, std::uint16_t udid, std::uint8_t endpoint) {
    Color rec;
    rec.udid = udid;
    rec.endpoint = endpoint;
    if (!setDiscovered(rec.infoAttrReq(requester), kInfo) ||
        !setDiscovered(rec.enhancedAttrReq(requester), kEnhanced) ||
        !setDiscovered(rec.colorPrimariesAttrReq(requester), kPrimaries) ||
        !setDiscovered(rec.colorAddPrimAttrReq(requester), kAddPrimary) ||
        !setDiscovered(rec.colorPointSetAttrReq(requester), kPointSet))
        return std::nullopt;
    return rec;
}

nlohmann::ordered_json Color::toJson() const {
    auto valueMap = nlohmann::ordered_json::object();
    for (const auto& [attr, value] : reporting.attrValueMap) valueMap[std::to_string(attr)] = value;
    const auto& i = ColorInfo;
    const auto& e = ColorEnhanced;
    const auto& p = ColorPrimaries;
    const auto& a = ColorAddPrim;
    const auto& s = ColorPointSet;
    return {
        {"udid", udid},
        {"endpoint", endpoint},
        {"reporting", {{"attrValueMap", valueMap}, {"reportChan", nullptr}}},
        {"capabilities", capabilitiesJson(capabilities)},
        {"ccapabilities", capabilitiesJson(ccapabilities)},
        {"ColorInfo",
         {{"CurrentHue", i.CurrentHue},
          {"CurrentSaturation", i.CurrentSaturation},
          {"RemainingTime", i.RemainingTime},
          {"CurrentX", i.CurrentX},
          {"CurrentY", i.CurrentY},
          {"ColorTemperatureMireds", i.ColorTemperatureMireds},
          {"ColorMode", i.ColorMode},
          {"Options", i.Options}}},
        {"ColorEnhanced",
         {{"EnhancedCurrentHue", e.EnhancedCurrentHue},
          {"EnhancedColorMode", e.EnhancedColorMode},
          {"ColorLoopActive", e.ColorLoopActive},
          {"ColorLoopDirection", e.ColorLoopDirection},
          {"ColorLoopTime", e.ColorLoopTime},
          {"ColorLoopStartEnhancedHue", e.ColorLoopStartEnhancedHue},
          {"ColorLoopStoredEnhancedHue", e.ColorLoopStoredEnhancedHue},
          {"ColorCapabilities", e.ColorCapabilities},
          {"ColorTempPhysicalMinMireds", e.ColorTempPhysicalMinMireds},
          {"ColorTempPhysicalMaxMireds", e.ColorTempPhysicalMaxMireds},
          {"CoupleColorTempToLevelMinMired", e.CoupleColorTempToLevelMinMired},
          {"StartUpColorTemperatureMired", e.StartUpColorTemperatureMired}}},
        {"ColorPrimaries",
         {{"NumberOfPrimaries", p.NumberOfPrimaries},
          {"Primary1X", p.Primary1X},
          {"Primary1Y", p.Primary1Y},
          {"Primary1Intensity", p.Primary1Intensity},
          {"Primary2X", p.Primary2X},
          {"Primary2Y", p.Primary2Y},
          {"Primary2Intensity", p.Primary2Intensity},
          {"Primary3X", p.Primary3X},
          {"Primary3Y", p.Primary3Y},
          {"Primary3Intensity", p.Primary3Intensity}}},
        {"ColorAddPrim",
         {{"Primary4X", a.Primary4X},
          {"Primary4Y", a.Primary4Y},
          {"Primary4Intensity", a.Primary4Intensity},
          {"Primary5X", a.Primary5X},
          {"Primary5Y", a.Primary5Y},
          {"Primary5Intensity", a.Primary5Intensity},
          {"Primary6X", a.Primary6X},
          {"Primary6Y", a.Primary6Y},
          {"Primary6Intensity", a.Primary6Intensity}}},
        {"ColorPointSet",
         {{"WhitePointX", s.WhitePointX},
          {"WhitePointY", s.WhitePointY},
          {"ColorPointRX", s.ColorPointRX},
          {"ColorPointRY", s.ColorPointRY},
          {"ColorPointRIntensity", s.ColorPointRIntensity},
          {"ColorPointGX", s.ColorPointGX},
          {"ColorPointGY", s.ColorPointGY},
          {"ColorPointGIntensity", s.ColorPointGIntensity},
          {"ColorPointBX", s.ColorPointBX},
          {"ColorPointBY", s.ColorPointBY},
          {"ColorPointBIntensity", s.ColorPointBIntensity}}},
    };
}

}  // namespace mp::ncp
