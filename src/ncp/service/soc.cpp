/*
 * Discovers the chip through synchronous requests: socDiscovery publishes a fresh, empty chip
 * record, then pings the chip, reads its version and resets it, filling the record as answers
 * arrive. The version step fails with the invalid-image status unless the chip's firmware version
 * text equals the bundled firmware's version, and that failure ends discovery before the reset.
 */
#include "ncp/service/soc.h"

#include <cstdio>

#include "common/log.h"
#include "ncp/firmware/firmware_files.h"
#include "ncp/link/vocabulary.h"

namespace mp::ncp {
namespace {

std::string versionText(int a, int b, int c) {
    return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}

}  // namespace

Err SocDiscovery::socDiscovery() {
    auto soc = std::make_shared<SocInfo>();
    // Published before any request because versionReq reads the version back through GetFwVersion,
    // which takes the record from info_; a failed discovery leaves this record in place with
    // whatever fields were filled.
    info_.setSoc(soc);
    if (auto err = discoverSoc(*soc)) return err;
    const auto& v = soc->version;
    log::ncp().info("System on Chip version",
                    {log::f("fw_ver", versionText(v.fMajor, v.fMinor, v.maint)),
                     log::f("stack_ver", std::to_string(v.zMajor) + "." + std::to_string(v.zMinor))});
    // A failed reset is logged at fatal level, but socDiscovery itself still returns no error.
    if (auto err = resetReq(*soc)) log::ncp().fatal("Failed to reset SoC", {log::f("error", err.text())});
    return {};
}

Err SocDiscovery::discoverSoc(SocInfo& soc) {
    if (auto err = pingReq(soc)) {
        log::ncp().warn("Failed to ping new SoC", {log::f("error", err.text())});
        return err;
    }
    if (auto err = versionReq(soc)) {
        log::ncp().warn("Failed to obtain SoC information", {log::f("error", err.text())});
        return err;
    }
    return {};
}

Err SocDiscovery::pingReq(SocInfo& soc) {
    auto [resp, err] = link_.sendSync(Frame::request(sig::SocPing), 10);
    if (err) return err;
    if (auto bad = resp.validateResponse(1)) return bad;
    soc.state = 1;
    return {};
}

Err SocDiscovery::resetReq(SocInfo& soc) {
    auto [resp, err] = link_.sendSync(Frame::request(sig::SocReset), 3);
    if (err) return err;
    if (auto bad = resp.validateResponse(1)) return bad;
    soc.state = 0;
    return {};
}

Err SocDiscovery::versionReq(SocInfo& soc) {
    auto [resp, err] = link_.sendSync(Frame::request(sig::SocVersion), 3);
    if (err) return err;
    if (auto bad = resp.validateResponse(8)) return bad;
    const auto& d = resp.Data;
    // Byte 0 of the answer is skipped; bytes 1 to 7 fill the seven fields in declaration order,
    // transRev through zMinor.
    soc.version = Version{d[1], d[2], d[3], d[4], d[5], d[6], d[7]};
    const std::string chip = GetFwVersion();
    const std::string bundled = getBundledFwVersion(firmwareDir_);
    log::ncp().debug("Firmware versions detected", {log::f("bundled", bundled), log::f("ncp", chip)});
    // E.g. fMajor 1, fMinor 2, maint 3 give "1.2.3", accepted only if the bundled version text is
    // exactly "1.2.3"; an empty chip text never matches.
    if (!chip.empty() && chip == bundled) return {};
    return statusError(status::InvalidImage);
}

std::string SocDiscovery::GetFwVersion() const {
    auto soc = info_.soc();
    if (!soc) return "";
    return versionText(soc->version.fMajor, soc->version.fMinor, soc->version.maint);
}

}  // namespace mp::ncp
