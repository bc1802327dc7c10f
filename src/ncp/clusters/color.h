// The Color Control cluster (0x0300): five attribute sets, a capability set
// of supported attributes and a color capability set of supported features.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/bounded_queue.h"
#include "common/result.h"
#include "ncp/clusters/attribute_set.h"
#include "ncp/link/requester.h"

namespace mp::ncp {

// Attribute reporting of the record: created with an empty map and no
// channel; nothing in the system writes or reads it afterwards.
struct attrReporting {
    // Kept in ascending key order, which is the order toJson writes its entries, each key as
    // decimal text.
    std::map<std::uint8_t, std::uint16_t> attrValueMap;
    // toJson writes null here, whatever the pointer holds.
    std::shared_ptr<BoundedQueue<bool>> reportChan;  // absent
};

// Values of set 0x00: data bytes 2 to 13, right after the single flags byte at 1. The rows own
// flag bits 0 to 7 in order.
struct ColorInfoAttrs {
    std::uint8_t CurrentHue = 0;
    std::uint8_t CurrentSaturation = 0;
    std::uint16_t RemainingTime = 0;
    std::uint16_t CurrentX = 0;
    std::uint16_t CurrentY = 0;
    std::uint16_t ColorTemperatureMireds = 0;
    std::uint8_t ColorMode = 0;
    std::uint8_t Options = 0;
};

// Values of set 0x01: data bytes 3 to 23, after the 16-bit flags at bytes 1 and 2. The rows own
// flag bits 0 to 11.
struct ColorEnhancedAttrs {
    std::uint16_t EnhancedCurrentHue = 0;
    std::uint8_t EnhancedColorMode = 0;
    std::uint8_t ColorLoopActive = 0;
    std::uint8_t ColorLoopDirection = 0;
    std::uint16_t ColorLoopTime = 0;
    std::uint16_t ColorLoopStartEnhancedHue = 0;
    std::uint16_t ColorLoopStoredEnhancedHue = 0;
    // A feature mask: only bits 0x01 to 0x10 become names in ccapabilities, and higher bits are
    // ignored.
    std::uint16_t ColorCapabilities = 0;
    std::uint16_t ColorTempPhysicalMinMireds = 0;
    std::uint16_t ColorTempPhysicalMaxMireds = 0;
    std::uint16_t CoupleColorTempToLevelMinMired = 0;
    std::uint16_t StartUpColorTemperatureMired = 0;
};

// Values of set 0x02: bytes 3 to 18, with no flag bits. All three primaries are decoded whatever
// NumberOfPrimaries says.
struct ColorPrimariesAttrs {
    std::uint8_t NumberOfPrimaries = 0;
    std::uint16_t Primary1X = 0, Primary1Y = 0;
    std::uint8_t Primary1Intensity = 0;
    std::uint16_t Primary2X = 0, Primary2Y = 0;
    std::uint8_t Primary2Intensity = 0;
    std::uint16_t Primary3X = 0, Primary3Y = 0;
    std::uint8_t Primary3Intensity = 0;
};

// Values of set 0x03: bytes 3 to 17, with no flag bits, in the same shape as primaries 1 to 3.
struct ColorAddPrimAttrs {
    std::uint16_t Primary4X = 0, Primary4Y = 0;
    std::uint8_t Primary4Intensity = 0;
    std::uint16_t Primary5X = 0, Primary5Y = 0;
    std::uint8_t Primary5Intensity = 0;
    std::uint16_t Primary6X = 0, Primary6Y = 0;
    std::uint8_t Primary6Intensity = 0;
};

// Values of set 0x04: bytes 3 to 22 after the 16-bit flags, with the rows owning flag bits 0 to
// 10.
struct ColorPointSetAttr {
    std::uint16_t WhitePointX = 0, WhitePointY = 0;
    std::uint16_t ColorPointRX = 0, ColorPointRY = 0;
    std::uint8_t ColorPointRIntensity = 0;
    std::uint16_t ColorPointGX = 0, ColorPointGY = 0;
    std::uint8_t ColorPointGIntensity = 0;
    std::uint16_t ColorPointBX = 0, ColorPointBY = 0;
    std::uint8_t ColorPointBIntensity = 0;
};

// discoverRecord fills udid and endpoint first. Each of the five sets then fills its member and
// adds names to the capability sets. newColor returns the record only when all five answered.
struct Color {
    static constexpr std::uint16_t kClusterId = 0x0300;

    // Sent in every request as the three data bytes built by attrSetData.
    std::uint16_t udid = 0;
    std::uint8_t endpoint = 0;
    attrReporting reporting;
    // Holds names from the flags of Info, Enhanced and PointSet; the two primaries sets add none.
    Capabilities capabilities;   // supported attributes
    // Filled only by parseColorCapabilities, from the ColorCapabilities value.
    Capabilities ccapabilities;  // supported color features
    // Each of these five members is named by a set's .values pointer; its JSON key is the set's
    // separate key string.
    ColorInfoAttrs ColorInfo;
    ColorEnhancedAttrs ColorEnhanced;
    ColorPrimariesAttrs ColorPrimaries;
    ColorAddPrimAttrs ColorAddPrim;
    ColorPointSetAttr ColorPointSet;

    // The five sets, in the order the constructor runs them.
    Err infoAttrReq(Requester& requester);
    Err enhancedAttrReq(Requester& requester);  // then parseColorCapabilities
    // With each of these methods, a failure leaves the set's values unchanged. Names added earlier
    // stay, since the capability sets only grow.
    Err colorPrimariesAttrReq(Requester& requester);
    Err colorAddPrimAttrReq(Requester& requester);
    Err colorPointSetAttrReq(Requester& requester);

    // Adds the color feature names of ColorCapabilities, only when the device
    // reported that attribute as supported.
    void parseColorCapabilities();

    // Exact, case-sensitive match against the attribute names that the flags added.
    bool HasCapability(std::string_view name) const { return hasCapability(capabilities, name); }
    // For example, true for "CCXY" once ColorCapabilities had bit 0x08 and the device flagged
    // ColorCapabilities as supported.
    bool HasColorCapability(std::string_view name) const { return hasCapability(ccapabilities, name); }
    // Key order: udid, endpoint, reporting, capabilities, ccapabilities, then the five sets under
    // their keys.
    nlohmann::ordered_json toJson() const;
};

// No record when any set fails: that set's failMessage is logged, and the sets after it are not
// requested.
std::optional<Color> newColor(Requester& requester, std::uint16_t udid, std::uint8_t endpoint);

// The record's attribute sets as the chip answers them: a row per attribute
// (name, wire type, data byte, field, flag bit and capability name).
namespace color {

// Contiguous from byte 2 to byte 13; minLength 14 in kInfo counts the bytes up to and including
// Options.
inline constexpr Field<ColorInfoAttrs> kInfoFields[] = {
    attr::u8("CurrentHue", 2, &ColorInfoAttrs::CurrentHue, 0, "CurrentHue"),
    attr::u8("CurrentSaturation", 3, &ColorInfoAttrs::CurrentSaturation, 1, "CurrentSaturation"),
    attr::u16("RemainingTime", 4, &ColorInfoAttrs::RemainingTime, 2, "RemainingTime"),
    attr::u16("CurrentX", 6, &ColorInfoAttrs::CurrentX, 3, "CurrentX"),
    attr::u16("CurrentY", 8, &ColorInfoAttrs::CurrentY, 4, "CurrentY"),
    attr::u16("ColorTemperatureMireds", 10, &ColorInfoAttrs::ColorTemperatureMireds, 5, "ColorTemperatureMireds"),
    attr::u8("ColorMode", 12, &ColorInfoAttrs::ColorMode, 6, "ColorMode"),
    attr::u8("Options", 13, &ColorInfoAttrs::Options, 7, "Options"),
};

// Starts at byte 3 because bytes 1 and 2 hold the flags; StartUpColorTemperatureMired ends at byte
// 23, inside minLength 24.
inline constexpr Field<ColorEnhancedAttrs> kEnhancedFields[] = {
    attr::u16("EnhancedCurrentHue", 3, &ColorEnhancedAttrs::EnhancedCurrentHue, 0, "EnhancedCurrentHue"),
    attr::u8("EnhancedColorMode", 5, &ColorEnhancedAttrs::EnhancedColorMode, 1, "EnhancedColorMode"),
    attr::u8("ColorLoopActive", 6, &ColorEnhancedAttrs::ColorLoopActive, 2, "ColorLoopActive"),
    attr::u8("ColorLoopDirection", 7, &ColorEnhancedAttrs::ColorLoopDirection, 3, "ColorLoopDirection"),
    attr::u16("ColorLoopTime", 8, &ColorEnhancedAttrs::ColorLoopTime, 4, "ColorLoopTime"),
    attr::u16("ColorLoopStartEnhancedHue", 10, &ColorEnhancedAttrs::ColorLoopStartEnhancedHue, 5,
              "ColorLoopStartEnhancedHue"),
    attr::u16("ColorLoopStoredEnhancedHue", 12, &ColorEnhancedAttrs::ColorLoopStoredEnhancedHue, 6,
              "ColorLoopStoredEnhancedHue"),
    attr::u16("ColorCapabilities", 14, &ColorEnhancedAttrs::ColorCapabilities, 7, "ColorCapabilities"),
    attr::u16("ColorTempPhysicalMinMireds", 16, &ColorEnhancedAttrs::ColorTempPhysicalMinMireds, 8,
              "ColorTempPhysicalMinMireds"),
    attr::u16("ColorTempPhysicalMaxMireds", 18, &ColorEnhancedAttrs::ColorTempPhysicalMaxMireds, 9,
              "ColorTempPhysicalMaxMireds"),
    attr::u16("CoupleColorTempToLevelMinMired", 20, &ColorEnhancedAttrs::CoupleColorTempToLevelMinMired, 10,
              "CoupleColorTempToLevelMinMired"),
    attr::u16("StartUpColorTemperatureMired", 22, &ColorEnhancedAttrs::StartUpColorTemperatureMired, 11,
              "StartUpColorTemperatureMired"),
};

// Bytes 1 and 2 of both primaries sets are not read.
inline constexpr Field<ColorPrimariesAttrs> kPrimariesFields[] = {
    attr::u8("NumberOfPrimaries", 3, &ColorPrimariesAttrs::NumberOfPrimaries),
    attr::u16("Primary1X", 4, &ColorPrimariesAttrs::Primary1X),
    attr::u16("Primary1Y", 6, &ColorPrimariesAttrs::Primary1Y),
    attr::u8("Primary1Intensity", 8, &ColorPrimariesAttrs::Primary1Intensity),
    attr::u16("Primary2X", 9, &ColorPrimariesAttrs::Primary2X),
    attr::u16("Primary2Y", 11, &ColorPrimariesAttrs::Primary2Y),
    attr::u8("Primary2Intensity", 13, &ColorPrimariesAttrs::Primary2Intensity),
    attr::u16("Primary3X", 14, &ColorPrimariesAttrs::Primary3X),
    attr::u16("Primary3Y", 16, &ColorPrimariesAttrs::Primary3Y),
    attr::u8("Primary3Intensity", 18, &ColorPrimariesAttrs::Primary3Intensity),
};

// Primary6Intensity at byte 17 is the last byte that minLength 18 requires.
inline constexpr Field<ColorAddPrimAttrs> kAddPrimFields[] = {
    attr::u16("Primary4X", 3, &ColorAddPrimAttrs::Primary4X),
    attr::u16("Primary4Y", 5, &ColorAddPrimAttrs::Primary4Y),
    attr::u8("Primary4Intensity", 7, &ColorAddPrimAttrs::Primary4Intensity),
    attr::u16("Primary5X", 8, &ColorAddPrimAttrs::Primary5X),
    attr::u16("Primary5Y", 10, &ColorAddPrimAttrs::Primary5Y),
    attr::u8("Primary5Intensity", 12, &ColorAddPrimAttrs::Primary5Intensity),
    attr::u16("Primary6X", 13, &ColorAddPrimAttrs::Primary6X),
    attr::u16("Primary6Y", 15, &ColorAddPrimAttrs::Primary6Y),
    attr::u8("Primary6Intensity", 17, &ColorAddPrimAttrs::Primary6Intensity),
};

// Flag bit 7 adds "ColorPointIntensity", without the G: the name is kept exactly.
inline constexpr Field<ColorPointSetAttr> kPointSetFields[] = {
    attr::u16("WhitePointX", 3, &ColorPointSetAttr::WhitePointX, 0, "WhitePointX"),
    attr::u16("WhitePointY", 5, &ColorPointSetAttr::WhitePointY, 1, "WhitePointY"),
    attr::u16("ColorPointRX", 7, &ColorPointSetAttr::ColorPointRX, 2, "ColorPointRX"),
    attr::u16("ColorPointRY", 9, &ColorPointSetAttr::ColorPointRY, 3, "ColorPointRY"),
    attr::u8("ColorPointRIntensity", 11, &ColorPointSetAttr::ColorPointRIntensity, 4, "ColorPointRIntensity"),
    attr::u16("ColorPointGX", 12, &ColorPointSetAttr::ColorPointGX, 5, "ColorPointGX"),
    attr::u16("ColorPointGY", 14, &ColorPointSetAttr::ColorPointGY, 6, "ColorPointGY"),
    attr::u8("ColorPointGIntensity", 16, &ColorPointSetAttr::ColorPointGIntensity, 7, "ColorPointIntensity"),
    attr::u16("ColorPointBX", 17, &ColorPointSetAttr::ColorPointBX, 8, "ColorPointBX"),
    attr::u16("ColorPointBY", 19, &ColorPointSetAttr::ColorPointBY, 9, "ColorPointBY"),
    attr::u8("ColorPointBIntensity", 21, &ColorPointSetAttr::ColorPointBIntensity, 10, "ColorPointBIntensity"),
};

// The color features of the ColorCapabilities value.
inline constexpr CapabilityBit kColorCapabilityBits[] = {
    {0x01, "CCHueSaturation"},    {0x02, "CCEnhanced"}, {0x04, "CCColorLoop"}, {0x08, "CCXY"},
    {0x10, "CCColorTemperature"},
};

// The reject line shared by the three later sets. A rejection of one of those logs this line and
// then the set's own failMessage, two lines in all, while Info and Enhanced log only their
// failMessage.
inline constexpr const char* kLaterSetsRejected = "Failed to discover color control info attributes";

// 0x2A is 0x20 with group number 0x0A. U8 flags read byte 1, so tableFits allows flag bits 0 to 7
// only.
inline constexpr AttributeSet<Color, ColorInfoAttrs> kInfo{
    .request = {0x2A, 0x00, 10, 14, nullptr, "Failed to discover Color Control Info attribute set", FlagsField::U8},
    .fields = kInfoFields,
    .key = "ColorInfo",
    .values = &Color::ColorInfo,
};

// decoded runs after the values are stored and the flags added, so parseColorCapabilities sees
// both this response's ColorCapabilities value and its bit 7.
inline constexpr AttributeSet<Color, ColorEnhancedAttrs> kEnhanced{
    .request = {0x2A, 0x01, 10, 24, nullptr, "Failed to discover Color Control Enhanced attribute set",
                FlagsField::U16},
    .fields = kEnhancedFields,
    .key = "ColorEnhanced",
    .values = &Color::ColorEnhanced,
    .decoded = [](Color& c) { c.parseColorCapabilities(); },
};

// No flags field, so tableFits forbids flag bits; minLength 19 covers Primary3Intensity at byte
// 18.
inline constexpr AttributeSet<Color, ColorPrimariesAttrs> kPrimaries{
    .request = {0x2A, 0x02, 10, 19, kLaterSetsRejected,
                "Failed to discover Color Control Primaries Information attribute set"},
    .fields = kPrimariesFields,
    .key = "ColorPrimaries",
    .values = &Color::ColorPrimaries,
};

// minLength 18 ends at the table's last row, byte 17.
inline constexpr AttributeSet<Color, ColorAddPrimAttrs> kAddPrim{
    .request = {0x2A, 0x03, 10, 18, kLaterSetsRejected, "Failed to discover Color Control Add prim attribute set"},
    .fields = kAddPrimFields,
    .key = "ColorAddPrim",
    .values = &Color::ColorAddPrim,
};

// U16 flags again: rows may use bits 0 to 15 and use 0 to 10; minLength 22 covers byte 21.
inline constexpr AttributeSet<Color, ColorPointSetAttr> kPointSet{
    .request = {0x2A, 0x04, 10, 22, kLaterSetsRejected, "Failed to discover Color Control point settings attribute set",
                FlagsField::U16},
    .fields = kPointSetFields,
    .key = "ColorPointSet",
    .values = &Color::ColorPointSet,
};

}  // namespace color

// The tuple's order is both the request order of discoverRecord and the JSON order of addSetsJson.
// Enhanced's decoded step depends only on its own set.
template <>
inline constexpr auto attrSetsOf<Color> =
    std::tuple{color::kInfo, color::kEnhanced, color::kPrimaries, color::kAddPrim, color::kPointSet};

}  // namespace mp::ncp
