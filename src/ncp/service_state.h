// The NCP service's shared records: what is known about the chip and the
// network, the job record with its names, and the service record that
// points at both.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace mp::ncp {

struct Network;  // the Zigbee network and its device registry

struct Version {
    std::uint8_t transRev = 0;
    std::uint8_t productID = 0;
    std::uint8_t fMajor = 0;
    std::uint8_t fMinor = 0;
    std::uint8_t maint = 0;
    std::uint8_t zMajor = 0;
    std::uint8_t zMinor = 0;
};

struct SocInfo {
    int state = 0;  // 1 after a ping was answered, 0 after a reset was answered
    Version version;
};

namespace jobs {
inline constexpr const char* SocFlash = "soc.flash";
inline constexpr const char* SocBootloader = "soc.bootloader";
inline constexpr const char* NwkDiscovery = "nwk.discovery";
inline constexpr const char* DeviceNew = "device.new";
inline constexpr const char* DeviceLeave = "device.leave";
inline constexpr const char* NwkReport = "nwk.report";
inline constexpr const char* DeviceReport = "device.report";
}  // namespace jobs

// One unit of work for a worker; queued by copy.
struct Job {
    std::shared_ptr<Network> nwk;
    std::string name;
    std::uint16_t udid = 0;  // device.new: bit 15 set marks an inactive device
    std::uint8_t ep = 0;
    int retries = 0;
};

// Holds the current chip and network records. Readers get a reference that
// stays valid while they use it, even if a later discovery replaces it.
class ServiceInfo {
public:
    std::shared_ptr<SocInfo> soc() const {
        std::lock_guard lock(mutex_);
        return soc_;
    }
    void setSoc(std::shared_ptr<SocInfo> soc) {
        std::lock_guard lock(mutex_);
        soc_ = std::move(soc);
    }
    std::shared_ptr<Network> network() const {
        std::lock_guard lock(mutex_);
        return network_;
    }
    void setNetwork(std::shared_ptr<Network> nwk) {
        std::lock_guard lock(mutex_);
        network_ = std::move(nwk);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<SocInfo> soc_;      // guarded by mutex_
    std::shared_ptr<Network> network_;  // guarded by mutex_
};

}  // namespace mp::ncp
