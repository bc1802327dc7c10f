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
#include "ncp/requester.h"

namespace mp::ncp {

// Attribute reporting of the record: created with an empty map and no
// channel; nothing in the system writes or reads it afterwards.
struct attrReporting {
    std::map<std::uint8_t, std::uint16_t> attrValueMap;
    std::shared_ptr<BoundedQueue<bool>> reportChan;  // absent
};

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

struct ColorEnhancedAttrs {
    std::uint16_t EnhancedCurrentHue = 0;
    std::uint8_t EnhancedColorMode = 0;
    std::uint8_t ColorLoopActive = 0;
    std::uint8_t ColorLoopDirection = 0;
    std::uint16_t ColorLoopTime = 0;
    std::uint16_t ColorLoopStartEnhancedHue = 0;
    std::uint16_t ColorLoopStoredEnhancedHue = 0;
    std::uint16_t ColorCapabilities = 0;
    std::uint16_t ColorTempPhysicalMinMireds = 0;
    std::uint16_t ColorTempPhysicalMaxMireds = 0;
    std::uint16_t CoupleColorTempToLevelMinMired = 0;
    std::uint16_t StartUpColorTemperatureMired = 0;
};

struct ColorPrimariesAttrs {
    std::uint8_t NumberOfPrimaries = 0;
    std::uint16_t Primary1X = 0, Primary1Y = 0;
    std::uint8_t Primary1Intensity = 0;
    std::uint16_t Primary2X = 0, Primary2Y = 0;
    std::uint8_t Primary2Intensity = 0;
    std::uint16_t Primary3X = 0, Primary3Y = 0;
    std::uint8_t Primary3Intensity = 0;
};

struct ColorAddPrimAttrs {
    std::uint16_t Primary4X = 0, Primary4Y = 0;
    std::uint8_t Primary4Intensity = 0;
    std::uint16_t Primary5X = 0, Primary5Y = 0;
    std::uint8_t Primary5Intensity = 0;
    std::uint16_t Primary6X = 0, Primary6Y = 0;
    std::uint8_t Primary6Intensity = 0;
};

struct ColorPointSetAttr {
    std::uint16_t WhitePointX = 0, WhitePointY = 0;
    std::uint16_t ColorPointRX = 0, ColorPointRY = 0;
    std::uint8_t ColorPointRIntensity = 0;
    std::uint16_t ColorPointGX = 0, ColorPointGY = 0;
    std::uint8_t ColorPointGIntensity = 0;
    std::uint16_t ColorPointBX = 0, ColorPointBY = 0;
    std::uint8_t ColorPointBIntensity = 0;
};

struct Color {
    static constexpr std::uint16_t kClusterId = 0x0300;

    std::uint16_t udid = 0;
    std::uint8_t endpoint = 0;
    attrReporting reporting;
    Capabilities capabilities;   // supported attributes
    Capabilities ccapabilities;  // supported color features
    ColorInfoAttrs ColorInfo;
    ColorEnhancedAttrs ColorEnhanced;
    ColorPrimariesAttrs ColorPrimaries;
    ColorAddPrimAttrs ColorAddPrim;
    ColorPointSetAttr ColorPointSet;

    // The five sets, in the order the constructor runs them.
    Err infoAttrReq(Requester& requester);
    Err enhancedAttrReq(Requester& requester);  // also fills ccapabilities
    Err colorPrimariesAttrReq(Requester& requester);
    Err colorAddPrimAttrReq(Requester& requester);
    Err colorPointSetAttrReq(Requester& requester);

    // Adds the color feature names of ColorCapabilities, only when the device
    // reported that attribute as supported.
    void parseColorCapabilities();

    bool HasCapability(std::string_view name) const { return hasCapability(capabilities, name); }
    bool HasColorCapability(std::string_view name) const { return hasCapability(ccapabilities, name); }
    nlohmann::ordered_json toJson() const;
};

std::optional<Color> newColor(Requester& requester, std::uint16_t udid, std::uint8_t endpoint);

}  // namespace mp::ncp
