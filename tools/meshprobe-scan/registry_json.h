// The scan's JSON document: the network record, the device registry sorted by
// address, and whether it is complete: every device the network listed was
// interviewed and the scan did not stop early. The addresses of listed
// devices the registry lacks are given under "missing".
#pragma once

#include <cstdint>
#include <set>

#include <nlohmann/json.hpp>

#include "ncp/service/network.h"

namespace mp::scan {

nlohmann::ordered_json registryJson(const ncp::Network& nwk, const std::set<std::uint16_t>& listed, bool stopped);

}  // namespace mp::scan
