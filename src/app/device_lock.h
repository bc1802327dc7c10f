// One agent per chip. Before it does anything else (before the bus
// connection, before the device is opened) the agent takes an exclusive lock
// named after the chip's serial device; a second agent for the same device
// finds it taken and ends at once, without disturbing the first one's bus
// connection or chip.
//
// The lock is flock(2) on a file in the lock directory (/run/lock), so the
// kernel releases it however the process ends. The file is named after the
// device's canonical path ("/dev/serial/by-id/..." and the "/dev/ttyUSB0" it
// points to share one lock): meshprobe.<path with "/" as "_">.lock. The file
// is opened without following symbolic links (the directory is world-
// writable) and holds the owner's process id, for the message a second
// agent prints.
#pragma once

#include <string>

#include "common/result.h"

namespace mp::app {

inline const std::string kLockDir = "/run/lock";

class DeviceLock {
public:
    DeviceLock() = default;
    ~DeviceLock();
    DeviceLock(DeviceLock&& other) noexcept;
    DeviceLock& operator=(DeviceLock&& other) noexcept;
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;

    explicit operator bool() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

private:
    friend Result<DeviceLock> lockDevice(const std::string& device, const std::string& lockDir);
    int fd_ = -1;
    std::string path_;
};

// The lock file's name for a device path (canonical path, sanitised).
std::string lockFileName(const std::string& device);

// Takes the lock. "Serial port busy: <device> is in use by another meshprobe
// (pid N)" when another process holds it; other errors name the lock file.
Result<DeviceLock> lockDevice(const std::string& device, const std::string& lockDir = kLockDir);

}  // namespace mp::app
