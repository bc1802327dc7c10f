#include "ncp/clusters/onoff.h"

namespace mp::ncp {
namespace {

constexpr CapabilityBit kOnOffBits[] = {
    {0x01, "OnOffState"},
    {0x02, "GlobalSceneCtrl"},
    {0x04, "OnTime"},
    {0x08, "OffWaitTime"},
};  // StartUpOnOff has no flag bit

constexpr AttrSet kOnOffInfo{0x26,
                             0x00,
                             10,
                             9,
                             "Failed to discover device onOff attributes",
                             "Failed to discover light onoff attribute set",
                             FlagsField::U8,
                             kOnOffBits};

}  // namespace

Err OnOff::onOffAttrReq(Requester& requester) {
    return requestAttrSet(requester, kOnOffInfo, udid, endpoint, &capabilities, onOff,
                          [](ByteReader& r, OnOffAttrs& v) {
                              r.skip(1)  // flags
                                  .boolean(v.OnOffState)
                                  .boolean(v.GlobalSceneCtrl)
                                  .u16(v.OnTime)
                                  .u16(v.OffWaitTime)
                                  .u8(v.StartUpOnOff);
                          });
}

std::optional<OnOff> newOnOff(Requester& requester, std::uint16_t udid, std::uint8_t endpoint) {
    OnOff rec;
    rec.udid = udid;
    rec.endpoint = endpoint;
    if (!setDiscovered(rec.onOffAttrReq(requester), kOnOffInfo)) return std::nullopt;
    return rec;
}

nlohmann::ordered_json OnOff::toJson() const {
    return {{"udid", udid},
            {"endpoint", endpoint},
            {"capabilities", capabilitiesJson(capabilities)},
            {"onOff",
             {{"OnOffState", onOff.OnOffState},
              {"GlobalSceneCtrl", onOff.GlobalSceneCtrl},
              {"OnTime", onOff.OnTime},
              {"OffWaitTime", onOff.OffWaitTime},
              {"StartUpOnOff", onOff.StartUpOnOff}}}};
}

}  // namespace mp::ncp
