// The Zigbee network that the co-processor runs, and its device registry.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace mp::ncp {

struct Device;

using Registry = std::map<std::uint16_t, std::shared_ptr<Device>>;

struct Network {
    std::uint16_t udid = 0;
    std::uint64_t ieee = 0;
    std::uint16_t panID = 0;
    std::uint8_t channel = 0;
    std::uint8_t state = 0;

    // The registry is changed by the NCP worker and read by the service
    // worker; every access goes through these, under registryMutex.
    std::shared_ptr<Device> find(std::uint16_t address) const;
    void store(std::uint16_t address, std::shared_ptr<Device> device);
    void remove(std::uint16_t address);
    Registry snapshot() const;  // a copy of the table; the records are shared

private:
    mutable std::mutex registryMutex;
    Registry devices;  // guarded by registryMutex
};

// "no network", "network close", "network open", "network updating", "unknown".
const std::string& networkStateName(std::uint8_t state);

}  // namespace mp::ncp
