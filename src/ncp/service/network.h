// The Zigbee network that the co-processor runs, and its device registry.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace mp::ncp {

struct Device;

// A device record in the registry is a snapshot: it never changes once
// stored. A re-interview works on a copy and stores the copy whole, so a
// report or a reader holding a record never sees it change under it.
using DeviceRef = std::shared_ptr<const Device>;
using Registry = std::map<std::uint16_t, DeviceRef>;

struct Network {
    std::uint16_t udid = 0;
    std::uint64_t ieee = 0;
    std::uint16_t panID = 0;
    std::uint8_t channel = 0;
    std::uint8_t state = 0;

    // The registry is changed by the NCP worker and read by the service
    // worker; every access goes through these, under registryMutex.
    DeviceRef find(std::uint16_t address) const;
    void store(std::uint16_t address, DeviceRef device);
    void remove(std::uint16_t address);
    Registry snapshot() const;  // a copy of the table; the records are immutable and shared

private:
    mutable std::mutex registryMutex;
    Registry devices;  // guarded by registryMutex
};

// "no network", "network close", "network open", "network updating", "unknown".
const std::string& networkStateName(std::uint8_t state);

}  // namespace mp::ncp
