// The network record, its device registry and the names of its states.
#include "ncp/service/network.h"

namespace mp::ncp {

DeviceRef Network::find(std::uint16_t address) const {
    std::lock_guard lock(registryMutex);
    auto it = devices.find(address);
    // A missing address gives null and adds no entry.
    return it == devices.end() ? nullptr : it->second;
}

void Network::store(std::uint16_t address, DeviceRef device) {
    std::lock_guard lock(registryMutex);
    devices[address] = std::move(device);
}

void Network::remove(std::uint16_t address) {
    std::lock_guard lock(registryMutex);
    devices.erase(address);
}

Registry Network::snapshot() const {
    std::lock_guard lock(registryMutex);
    // The map is copied under the lock; the records are shared, only their pointers copied.
    return devices;
}

const std::string& networkStateName(std::uint8_t state) {
    static const std::string names[] = {"no network", "network close", "network open", "network updating", "unknown"};
    // Values above 3 all give "unknown"; for example, 9 gives "unknown".
    return names[state < 4 ? state : 4];
}

}  // namespace mp::ncp
