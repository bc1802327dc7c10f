// A simulated Zigbee network behind the chip model, read from a scenario
// file (JSON: the emulator's --network FILE; format in docs/emulator.md).
//
// The chip answers the network information request (0x0100), the device and
// endpoint information requests (0x0200, 0x0201) and every attribute-set
// request of the supported clusters from the scenario, and shows the
// per-request faults the scenario asks for (a status, a short answer,
// silence, each optionally only for some requests).
//
// Single-threaded like the rest of the chip model: the handlers run when the
// chip's driver hands it bytes, and keep their fault counters in the shared
// network record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace mp::chip {

class Chip;

using Bytes = std::vector<std::uint8_t>;

// What the chip does instead of its normal answer to matching requests.
struct SimFault {
    enum class Kind { Status, Truncate, Silent };

    std::uint16_t request = 0;             // signature of the requests it applies to
    std::optional<std::uint8_t> endpoint;  // only requests for this endpoint
    Kind kind = Kind::Silent;
    std::uint8_t status = 0;           // Kind::Status: answered alone
    std::size_t truncate = 0;          // Kind::Truncate: data bytes kept, status included
    std::size_t skip = 0;              // matching requests answered normally before it applies
    std::optional<std::size_t> times;  // matching requests it applies to; every one when absent
    std::size_t seen = 0;              // matching requests so far

    std::string describe() const;  // "silent", "status 0x86", "truncate 5"
};

struct SimEndpoint {
    std::uint8_t id = 0;
    std::uint16_t profileID = 0x0104;  // home automation
    std::uint16_t deviceID = 0;
    std::vector<std::uint16_t> inClusters;
    std::vector<std::uint16_t> outClusters;
    bool homeAutomation = true;              // false: its endpoint information is answered with 0x7E
    std::map<std::uint16_t, Bytes> answers;  // by attribute-set signature: the data after the status
};

struct SimDevice {
    std::uint16_t address = 0;
    bool inactive = false;  // listed with bit 15 set
    bool listed = true;     // appears in the network information
    bool state = true;
    std::uint8_t deviceType = 0;
    std::uint16_t manufacturerCode = 0;
    std::uint64_t ieee = 0;
    std::vector<SimEndpoint> endpoints;
    std::map<std::uint16_t, Bytes> answers;  // for every endpoint without its own answer
    std::vector<SimFault> faults;

    const SimEndpoint* endpoint(std::uint8_t id) const;
    // Whether the endpoint answers the attribute sets of a cluster: it lists
    // the cluster, or it is the Varizid cluster of a 0x1337 device.
    bool serves(const SimEndpoint& ep, std::uint16_t cluster) const;
    // The data after the status for an attribute-set request on an endpoint.
    Bytes attributeAnswer(const SimEndpoint& ep, std::uint16_t signature) const;
};

struct SimNetwork {
    std::uint64_t ieee = 0;
    std::uint16_t udid = 0;
    std::uint16_t panID = 0;
    std::uint8_t channel = 11;
    std::uint8_t state = 2;                             // network open
    std::optional<std::uint8_t> count;                  // the count byte; default the number of entries
    std::optional<std::vector<std::uint16_t>> entries;  // the device list exactly; default from the devices
    Bytes trailing;                                     // raw bytes after the device list
    std::vector<SimFault> faults;                       // of the network information request
    std::vector<SimDevice> devices;

    // The listed entries: `entries` when given, otherwise every listed
    // device's address in file order, with 0x8000 added for inactive ones.
    std::vector<std::uint16_t> listedEntries() const;
    // The whole answer to the network information request, status included.
    Bytes networkInfoAnswer() const;
    SimDevice* device(std::uint16_t address);
};

// The cluster whose attribute set a signature asks for, if it is one.
std::optional<std::uint16_t> clusterOfRequest(std::uint16_t signature);
// Every attribute-set signature the simulated network answers.
const std::vector<std::uint16_t>& attributeSetSignatures();
// The built-in answer of an attribute set when the scenario gives none: zero
// bytes of the set's full length (a group-membership answer with capacity 0
// and no groups). Empty for a signature that is no attribute set.
Bytes defaultAnswer(std::uint16_t signature);

// Reads a scenario. Errors name the file and the place: "devices[1].address: ...".
Result<SimNetwork> parseNetwork(std::string_view text);
Result<SimNetwork> loadNetwork(const std::string& path);

// Registers the network's requests with the chip.
void installNetwork(Chip& chip, const std::shared_ptr<SimNetwork>& network);

}  // namespace mp::chip
