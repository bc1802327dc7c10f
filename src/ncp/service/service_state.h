// The NCP service's shared records: what is known about the chip and the
// network, the job record with its kinds, and the service record that
// points at both.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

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

// The kinds of job. The first five go to the NCP worker, the last two to the
// service worker; a worker takes a job of another worker's kind, logs it and
// drops it.
enum class JobKind : std::uint8_t {
    SocFlash,
    SocBootloader,
    NwkDiscovery,
    DeviceNew,
    DeviceLeave,
    NwkReport,
    DeviceReport,
};

// The job's name in log lines.
constexpr const char* jobName(JobKind kind) {
    switch (kind) {
        case JobKind::SocFlash:
            return "soc.flash";
        case JobKind::SocBootloader:
            return "soc.bootloader";
        case JobKind::NwkDiscovery:
            return "nwk.discovery";
        case JobKind::DeviceNew:
            return "device.new";
        case JobKind::DeviceLeave:
            return "device.leave";
        case JobKind::NwkReport:
            return "nwk.report";
        case JobKind::DeviceReport:
            return "device.report";
    }
    return "";
}

struct JobCopies;  // keeps a queued job's completion open (job_completion.h)

// One unit of work for a worker; queued by copy.
struct Job {
    std::shared_ptr<Network> nwk;
    JobKind kind = JobKind::NwkDiscovery;
    std::uint16_t udid = 0;  // device.new: bit 15 set marks an inactive device
    std::uint8_t ep = 0;
    int retries = 0;
    // Shared by the job's copies (retries included), when whoever queued it
    // waits for its end; see JobCompletion.
    std::shared_ptr<const JobCopies> copies = {};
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
