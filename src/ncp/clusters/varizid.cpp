#include "ncp/clusters/varizid.h"

namespace mp::ncp {
namespace {

// Signature 0x0900 has no frame-type name.
constexpr AttrSet kConfig{0x29,
                          0x00,
                          10,
                          8,
                          "Failed to discover doorman configuration attributes",
                          "Failed to discover Varizid configuration attribute set"};

}  // namespace

Err Varizid::configAttrsReq(Requester& requester) {
    return requestAttrSet(requester, kConfig, udid, endpoint, nullptr, config,
                          [](ByteReader& r, varizidConfigAttrs& v) {
                              r.skip(1)  // not read
                                  .u8(v.autoRelock)
                                  .u8(v.language)
                                  .u8(v.systemArmHoldTime)
                                  .u8(v.homeAwayAlarmMode)
                                  .u8(v.partAlarmSystem)
                                  .u8(v.userCodeBlockingEnable);
                          });
}

std::optional<Varizid> newVarizid(Requester& requester, std::uint16_t udid, std::uint8_t endpoint, bool authenticated) {
    Varizid rec;
    rec.udid = udid;
    rec.endpoint = endpoint;
    if (!authenticated) return rec;
    rec.Authed = true;
    rec.capabilities.emplace();
    if (!setDiscovered(rec.configAttrsReq(requester), kConfig)) return std::nullopt;
    return rec;
}

nlohmann::ordered_json Varizid::toJson() const {
    const auto& c = config;
    const auto& p = productData;
    return {{"udid", udid},
            {"endpoint", endpoint},
            {"Authed", Authed},
            {"capabilities", capabilities ? capabilitiesJson(*capabilities) : nlohmann::ordered_json(nullptr)},
            {"config",
             {{"silentMode", c.silentMode},
              {"autoRelock", c.autoRelock},
              {"language", c.language},
              {"systemArmHoldTime", c.systemArmHoldTime},
              {"homeAwayAlarmMode", c.homeAwayAlarmMode},
              {"partAlarmSystem", c.partAlarmSystem},
              {"userCodeBlockingEnable", c.userCodeBlockingEnable}}},
            {"productData",
             {{"fwVersion", p.fwVersion},
              {"modelType", p.modelType},
              {"hwVersion", p.hwVersion},
              {"apiVersion", p.apiVersion}}}};
}

}  // namespace mp::ncp
