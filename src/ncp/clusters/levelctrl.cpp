#include "ncp/clusters/levelctrl.h"

namespace mp::ncp {
namespace {

// Bit 0 names nothing: CurrentLevel is always present.
constexpr CapabilityBit kLevelCtrlBits[] = {
    {0x0002, "RemainingTime"},       {0x0004, "MinLevel"},        {0x0008, "MaxLevel"},
    {0x0010, "CurrentFrequency"},    {0x0020, "MinFrequency"},    {0x0040, "MaxFrequency"},
    {0x0080, "OnOffTransitionTime"}, {0x0100, "OnLevel"},         {0x0200, "OnTransitionTime"},
    {0x0400, "OffTransitionTime"},   {0x0800, "DefaultMoveRate"}, {0x1000, "Options"},
    {0x2000, "StartUpCurrentLevel"},
};

constexpr AttrSet kLevelCtrlInfo{0x27,
                                 0x00,
                                 10,
                                 24,
                                 "Failed to discover level control attributes",
                                 "Failed to discover Level Control attribute set",
                                 FlagsField::U16,
                                 kLevelCtrlBits};

}  // namespace

Err LevelControl::lvlCtrlAttrsReq(Requester& requester) {
    return requestAttrSet(requester, kLevelCtrlInfo, udid, endpoint, &capabilities, levelControl,
                          [](ByteReader& r, LevelControlAttrs& v) {
                              r.skip(2)  // flags
                                  .u8(v.CurrentLevel)
                                  .u16(v.RemainingTime)
                                  .u8(v.MinLevel)
                                  .u8(v.MaxLevel)
                                  .u16(v.CurrentFrequency)
                                  .u16(v.MinFrequency)
                                  .u16(v.MaxFrequency)
                                  .u16(v.OnOffTransitionTime)
                                  .u8(v.OnLevel)
                                  .u16(v.OnTransitionTime)
                                  .u16(v.OffTransitionTime)
                                  .u8(v.DefaultMoveRate)
                                  .u8(v.Options)
                                  .u8(v.StartUpCurrentLevel);
                          });
}

std::optional<LevelControl> newLevelControl(Requester& requester, std::uint16_t udid, std::uint8_t endpoint) {
    LevelControl rec;
    rec.udid = udid;
    rec.endpoint = endpoint;
    if (!setDiscovered(rec.lvlCtrlAttrsReq(requester), kLevelCtrlInfo)) return std::nullopt;
    return rec;
}

nlohmann::ordered_json LevelControl::toJson() const {
    const auto& v = levelControl;
    return {{"udid", udid},
            {"endpoint", endpoint},
            {"capabilities", capabilitiesJson(capabilities)},
            {"levelControl",
             {{"CurrentLevel", v.CurrentLevel},
              {"RemainingTime", v.RemainingTime},
              {"MinLevel", v.MinLevel},
              {"MaxLevel", v.MaxLevel},
              {"CurrentFrequency", v.CurrentFrequency},
              {"MinFrequency", v.MinFrequency},
              {"MaxFrequency", v.MaxFrequency},
              {"OnOffTransitionTime", v.OnOffTransitionTime},
              {"OnLevel", v.OnLevel},
              {"OnTransitionTime", v.OnTransitionTime},
              {"OffTransitionTime", v.OffTransitionTime},
              {"DefaultMoveRate", v.DefaultMoveRate},
              {"Options", v.Options},
              {"StartUpCurrentLevel", v.StartUpCurrentLevel}}}};
}

}  // namespace mp::ncp
