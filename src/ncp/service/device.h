// The interview of one Zigbee device: device information, then each
// endpoint's information, then the attribute sets of each supported
// in-cluster. Runs on the NCP worker only; the worker is the only writer of
// Device, Endpoint and cluster records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "ncp/clusters/cluster.h"
#include "ncp/link/requester.h"

namespace mp::ncp {

// Manufacturer whose devices get the two-step interview ending in Varizid.
inline constexpr std::uint16_t kVarizidManufacturer = 0x1337;

inline constexpr std::uint8_t kDeviceInfoTimeoutSeconds = 10;
inline constexpr std::uint8_t kEndpointInfoTimeoutSeconds = 15;

struct Endpoint {
    std::uint8_t id = 0;
    std::uint16_t profileID = 0;  // stored as received; never compared
    std::uint16_t deviceID = 0;
    std::map<std::uint16_t, ClusterRecord> InClusters;   // supported server clusters, owned
    std::map<std::uint16_t, ClusterRecord> OutClusters;  // stays empty (the placeholder endpoint has none either)

    std::string GetEndpointID() const;          // "1"
    std::string GetEndpointProfile() const;     // "0x0104"
    std::string GetEndpointDeviceType() const;  // "0x0100"
    nlohmann::ordered_json toJson() const;
};

// What getClusterInfo found for one cluster identifier.
struct ClusterInfo {
    enum class Kind { Unsupported, Failed, Found };
    Kind kind = Kind::Unsupported;
    std::optional<ClusterRecord> record;  // set for Found only
};

struct Device {
    std::uint16_t udid = 0;
    bool state = false;
    bool active = false;  // true once every endpoint has been interviewed
    std::uint8_t deviceType = 0;
    std::uint16_t manufacturerCode = 0;
    std::uint64_t ieee = 0;
    std::map<std::uint8_t, Endpoint> Endpoints;  // owned, by endpoint number

    // Runs the interview. Records stored before an error stay in the device.
    Err getDeviceInfo(Requester& requester);
    // Interviews one endpoint; an endpoint outside home automation is skipped.
    Err getEndpointInfo(Requester& requester, std::uint8_t endpoint);
    ClusterInfo getClusterInfo(Requester& requester, std::uint8_t endpoint, std::uint16_t clusterId) const;

    std::string GetAddress() const;           // "0x1234"
    std::string GetDeviceType() const;        // "2"
    std::string GetIeee() const;              // "0x0807060504030201"
    std::string GetManufacturerCode() const;  // "0x1337"
    std::string GetState() const;             // "true" / "false"
    // pingDeviceReq ("Device ping", 0x0204) has no caller and no defined
    // payload; it is not built.

    nlohmann::ordered_json toJson() const;
};

// A new device record. With `active` false nothing is sent; otherwise the
// interview runs, and on an error a fresh record (as created, without any
// partly gathered data) comes back with the error.
Result<Device> newDevice(Requester& requester, std::uint16_t udid, bool active);

}  // namespace mp::ncp
