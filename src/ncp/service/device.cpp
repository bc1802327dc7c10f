/*
 * Interviews one Zigbee device over the requester. A DeviceInfo request gives its state, type,
 * manufacturer, IEEE address and endpoint list. An EndpointInfo request for each endpoint then
 * gives its profile, device and cluster lists, and each in-cluster with a known discoverer is
 * queried for its record. Results accumulate in the Device's Endpoints map as they arrive, so a
 * failed step leaves the earlier ones in place; newDevice returns a fresh record instead. Devices
 * of kVarizidManufacturer take two interviews: the first stores only a placeholder endpoint, and
 * the next walks the listed endpoints with the Varizid cluster first.
 */
#include "ncp/service/device.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "common/log.h"
#include "ncp/link/byte_reader.h"
#include "ncp/link/vocabulary.h"

namespace mp::ncp {
namespace {

// Four lowercase hex digits, e.g. 4660 gives "0x1234"; the 6 characters plus terminator fit in 8.
std::string hex4(std::uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04x", static_cast<unsigned>(v));
    return buf;
}

// Sixteen zero-padded hex digits, 18 characters plus terminator.
std::string hex16(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%016" PRIx64, v);
    return buf;
}

// Low byte first, e.g. 0x1234 gives {0x34, 0x12}.
Bytes udidBytes(std::uint16_t udid) {
    return {static_cast<std::uint8_t>(udid & 0xFF), static_cast<std::uint8_t>(udid >> 8)};
}

}  // namespace

Result<Device> newDevice(Requester& requester, std::uint16_t udid, bool active) {
    // A separate fresh record is built for the error path, so none of the partly gathered data
    // escapes.
    auto fresh = [&] {
        Device d;
        d.udid = udid;
        d.active = active;
        return d;
    };
    Device device = fresh();
    if (!active) return {std::move(device), {}};
    if (Err err = device.getDeviceInfo(requester)) return {fresh(), std::move(err)};
    return {std::move(device), {}};
}

Err Device::getDeviceInfo(Requester& requester) {
    // The request payload is only the address, low byte first.
    Frame request = Frame::request(sig::DeviceInfo, udidBytes(udid));
    auto response = requester.sendSync(request, kDeviceInfoTimeoutSeconds);
    if (!response.ok()) return response.err;
    if (Err err = response.value.validateResponse(14)) return err;

    const Bytes& data = response.value.Data;
    // Parsing starts after byte 0, the status byte that getEndpointInfo also inspects.
    ByteReader r(data, 1);
    std::uint8_t count = 0;
    // The parsed values go straight into this device's fields.
    r.boolean(state).u8(deviceType).u16(manufacturerCode).u64(ieee).u8(count);
    // Exactly count endpoint bytes must follow, e.g. count 3 with 2 or 4 bytes left gives
    // MalformedCommand.
    if (!r.ok() || r.remaining() != count) {
        log::ncp().warn("Endpoint count inconsistent with frame length", {log::f("count", unsigned{count})});
        return statusError(status::MalformedCommand);
    }
    if (count == 0) return statusError(status::InvalidValue);

    // An empty Endpoints map marks the first interview; the placeholder fills the map, so the next
    // interview takes the normal path.
    if (manufacturerCode == kVarizidManufacturer && Endpoints.empty()) {
        // First step of the two-step interview: a placeholder endpoint with an
        // unauthenticated Varizid record; the listed endpoints wait for the
        // next interview.
        Endpoint placeholder;
        placeholder.id = 1;
        auto varizid = newVarizid(requester, udid, 1, false);
        placeholder.InClusters.insert_or_assign(Varizid::kClusterId, ClusterRecord(std::move(*varizid)));
        Endpoints.insert_or_assign(1, std::move(placeholder));
        // The device stays inactive until the second interview walks its real endpoints.
        active = false;
        return {};
    }

    std::vector<std::uint8_t> endpoints(count);
    for (auto& ep : endpoints) r.u8(ep);
    // Stops at the first failing endpoint; endpoints interviewed before it stay stored.
    for (auto ep : endpoints)
        if (Err err = getEndpointInfo(requester, ep)) return err;
    active = true;
    return {};
}

Err Device::getEndpointInfo(Requester& requester, std::uint8_t endpoint) {
    // Address low byte first, then the endpoint, e.g. 0x1234 and endpoint 1 give {0x34, 0x12,
    // 0x01}.
    Bytes data = udidBytes(udid);
    data.push_back(endpoint);
    auto response = requester.sendSync(Frame::request(sig::EndpointInfo, std::move(data)), kEndpointInfoTimeoutSeconds);
    if (!response.ok()) return response.err;
    const Bytes& body = response.value.Data;
    if (Err err = response.value.validateResponse(8)) {
        // A NotAuthorized status skips this endpoint without an error, so the device interview
        // goes on.
        if (!body.empty() && body[0] == status::NotAuthorized) {
            log::ncp().warn("Not a home automation endpoint", {log::f("endpoint", unsigned{endpoint})});
            return {};
        }
        return err;
    }

    ByteReader r(body, 1);
    Endpoint fresh;
    r.u8(fresh.id).u16(fresh.profileID).u16(fresh.deviceID);
    // On a second interview the placeholder endpoint 1 keeps its Varizid record, and the newly
    // found clusters are added to it.
    Endpoints.try_emplace(endpoint, std::move(fresh));  // an existing entry keeps its id and profile

    // The Varizid cluster is discovered first on every endpoint of its
    // manufacturer's devices.
    std::vector<std::uint16_t> inClusters;
    // The Varizid identifier goes ahead of the listed in-clusters; if the endpoint also lists it,
    // it is discovered twice and the later record replaces the first.
    if (manufacturerCode == kVarizidManufacturer) inClusters.push_back(Varizid::kClusterId);
    std::uint8_t inCount = 0, outCount = 0;
    r.u8(inCount);
    // Two bytes per in-cluster plus the out-count byte must remain, e.g. inCount 2 needs at least
    // 5.
    if (!r.ok() || r.remaining() < 2u * inCount + 1) return statusError(status::Inconsistent);
    for (std::uint8_t i = 0; i < inCount; ++i) r.u16(inClusters.emplace_back());
    r.u8(outCount);
    // Exactly two bytes per out-cluster must be left.
    if (!r.ok() || r.remaining() != 2u * outCount) return statusError(status::Inconsistent);
    // The out-cluster identifiers are only checked; nothing is stored for them.

    for (auto id : inClusters) {
        auto info = getClusterInfo(requester, endpoint, id);
        if (info.kind == ClusterInfo::Kind::Unsupported) continue;
        // One failed discovery aborts the endpoint; clusters stored before it stay.
        if (info.kind == ClusterInfo::Kind::Failed) return statusError(status::Failure);
        if (log::enabled(log::Level::Debug))
            log::ncp().debug("Cluster data", {log::f("cluster", clusterText(*info.record))});
        // at() cannot throw here, because try_emplace above made sure the entry exists.
        Endpoints.at(endpoint).InClusters.insert_or_assign(id, std::move(*info.record));
    }
    return {};
}

ClusterInfo Device::getClusterInfo(Requester& requester, std::uint8_t endpoint, std::uint16_t clusterId) const {
    // Unknown identifiers give nullptr; a discoverer that fails returns an empty record.
    const SupportedCluster* cluster = findCluster(clusterId);
    if (cluster == nullptr) {
        log::ncp().debug("Unknown cluster identifier", {log::f("id", hex4(clusterId))});
        return {ClusterInfo::Kind::Unsupported, std::nullopt};
    }
    log::ncp().debug(cluster->discovering);
    auto record = cluster->discover(requester, udid, endpoint);
    if (!record) return {ClusterInfo::Kind::Failed, std::nullopt};
    return {ClusterInfo::Kind::Found, std::move(record)};
}

std::string Device::GetAddress() const { return hex4(udid); }
std::string Device::GetDeviceType() const { return std::to_string(deviceType); }
std::string Device::GetIeee() const { return hex16(ieee); }
std::string Device::GetManufacturerCode() const { return hex4(manufacturerCode); }
std::string Device::GetState() const { return state ? "true" : "false"; }

std::string Endpoint::GetEndpointID() const { return std::to_string(id); }
std::string Endpoint::GetEndpointProfile() const { return hex4(profileID); }
std::string Endpoint::GetEndpointDeviceType() const { return hex4(deviceID); }

nlohmann::ordered_json Endpoint::toJson() const {
    auto clusters = nlohmann::ordered_json::object();
    // Keys are hex text, in ascending identifier order.
    for (const auto& [clusterId, record] : InClusters) clusters[hex4(clusterId)] = ncp::toJson(record);
    return {{"id", id}, {"profileID", profileID}, {"deviceID", deviceID}, {"inClusters", std::move(clusters)}};
}

nlohmann::ordered_json Device::toJson() const {
    std::vector<const Endpoint*> sorted;
    for (const auto& [number, ep] : Endpoints) sorted.push_back(&ep);
    // Sorted by the id the chip reported, not by the map key; stable_sort keeps key order for
    // equal ids.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Endpoint* a, const Endpoint* b) { return a->id < b->id; });
    auto endpoints = nlohmann::ordered_json::array();
    for (const auto* ep : sorted) endpoints.push_back(ep->toJson());
    // The IEEE address goes out as hex text; the other numbers are written as plain JSON numbers.
    return {{"udid", udid},
            {"state", state},
            {"active", active},
            {"deviceType", deviceType},
            {"manufacturerCode", manufacturerCode},
            {"ieee", hex16(ieee)},
            {"endpoints", std::move(endpoints)}};
}

}  // namespace mp::ncp
