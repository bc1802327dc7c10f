// Reports of the NCP service: firmware-update progress, devices found or
// gone, the registry. sendMessage never blocks its caller and starts no
// thread: reports wait in order in a FIFO until a consumer takes them.
// The agent itself has no consumer; the FIFO is bounded so that a long run
// without one cannot grow without end (the oldest report gives way).
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace mp::ncp {

// The report record (not the bus message).
struct Message {
    std::string Type;
    std::any Val;  // a text, a device reference, the device registry, or nothing
    std::uint16_t Udid = 0;
    std::uint8_t Endpoint = 0;
};

namespace reports {
inline constexpr const char* SocMessage = "soc.message";
inline constexpr const char* DeviceReport = "device.report";
inline constexpr const char* DeviceLeave = "device.leave";
inline constexpr const char* NwkReport = "nwk.report";
}  // namespace reports

class Reports {
public:
    explicit Reports(std::size_t capacity = 1024) : capacity_(capacity) {}

    void sendMessage(std::string type, std::any val, std::uint16_t udid, std::uint8_t endpoint);

    // For a consumer: the oldest waiting report, waiting at most `bound`.
    std::optional<std::shared_ptr<const Message>> take(std::chrono::milliseconds bound);
    std::size_t waiting() const;
    std::size_t dropped() const;

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<const Message>> fifo_;  // guarded by mutex_
    std::size_t dropped_ = 0;                          // guarded by mutex_
};

}  // namespace mp::ncp
