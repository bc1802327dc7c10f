#include "ncp/clusters/basic.h"

#include "ncp/clusters/attribute_set.h"

namespace mp::ncp {
namespace {

// A transport error and a rejected response log the same one line.
constexpr AttrSet kBasicInfo{0x23, 0x00, 10, 124, nullptr, "Failed to discover Basic attributes"};

}  // namespace

std::optional<Basic> newBasic(Requester& requester, std::uint16_t udid, std::uint8_t endpoint) {
    Basic b;
    b.udid = udid;
    b.endpoint = endpoint;
    auto err = requestAttrSet(requester, kBasicInfo, udid, endpoint, nullptr, b, [](ByteReader& r, Basic& v) {
        r.u16(v.clusterFlags)
            .u8(v.zclVersion)
            .u8(v.applicationVersion)
            .u8(v.stackVersion)
            .u8(v.hwVersion)
            .text(v.manufacturerName, 32)
            .text(v.modelIdentifier, 32)
            .text(v.dateCode, 16)
            .u8(v.powerSource)
            .text(v.locationDescription, 16)
            .u8(v.physicalEnvironment)
            .boolean(v.deviceEnabled)
            .u8(v.alarmMask)
            .u8(v.disableLocalConfig)
            .text(v.swBuildID, 16);
    });
    if (!setDiscovered(err, kBasicInfo)) return std::nullopt;
    return b;
}

nlohmann::ordered_json Basic::toJson() const {
    return {{"udid", udid},
            {"endpoint", endpoint},
            {"clusterFlags", clusterFlags},
            {"zclVersion", zclVersion},
            {"applicationVersion", applicationVersion},
            {"stackVersion", stackVersion},
            {"hwVersion", hwVersion},
            {"manufacturerName", jsonText(manufacturerName)},
            {"modelIdentifier", jsonText(modelIdentifier)},
            {"dateCode", jsonText(dateCode)},
            {"powerSource", powerSource},
            {"locationDescription", jsonText(locationDescription)},
            {"physicalEnvironment", physicalEnvironment},
            {"deviceEnabled", deviceEnabled},
            {"alarmMask", alarmMask},
            {"disableLocalConfig", disableLocalConfig},
            {"swBuildID", jsonText(swBuildID)}};
}

}  // namespace mp::ncp
