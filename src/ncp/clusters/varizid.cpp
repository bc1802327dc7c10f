/*
 * Creates Varizid records and writes them as JSON. Unauthenticated callers get an address-only
 * record, with nothing sent. Authenticated callers get discoverRecord's result, marked Authed and
 * given a default capability set. toJson assembles the head, Authed, the capabilities (null when
 * absent), the attribute sets and the product data fields.
 */
#include "ncp/clusters/varizid.h"

namespace mp::ncp {

Err Varizid::configAttrsReq(Requester& requester) { return requestAttrSet(requester, varizid::kConfig, *this); }

std::optional<Varizid> newVarizid(Requester& requester, std::uint16_t udid, std::uint8_t endpoint, bool authenticated) {
    if (!authenticated) {
        Varizid rec;
        rec.udid = udid;
        rec.endpoint = endpoint;
        return rec;
    }
    auto rec = discoverRecord<Varizid>(requester, udid, endpoint);
    if (rec) {
        rec->Authed = true;
        // emplace replaces whatever discovery left with a default Capabilities, so the JSON
        // carries capabilitiesJson output instead of null.
        rec->capabilities.emplace();
    }
    return rec;
}

nlohmann::ordered_json Varizid::toJson() const {
    auto out = headJson(*this);
    out["Authed"] = Authed;
    out["capabilities"] = capabilities ? capabilitiesJson(*capabilities) : nlohmann::ordered_json(nullptr);
    addSetsJson(out, *this);
    auto product = nlohmann::ordered_json::object();
    addFieldsJson(product, varizid::kProductDataFields, productData);
    out["productData"] = std::move(product);
    return out;
}

}  // namespace mp::ncp
