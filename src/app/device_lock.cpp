/*
 * Takes one exclusive lock per serial device. lockFileName turns the device's canonical path into
 * a file name in the lock directory. lockDevice opens that file, takes flock on it and writes its
 * own pid there. The DeviceLock it returns owns the descriptor, and closing that descriptor
 * releases the lock. A second process that tries the same device reads the holder's pid back for
 * its busy message.
 */
#include "app/device_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "common/errno_text.h"

namespace mp::app {
namespace {

constexpr std::size_t kMaxNameStem = 180;  // well below NAME_MAX with prefix, hash and suffix

std::string canonical(const std::string& device) {
    char buf[PATH_MAX];
    if (::realpath(device.c_str(), buf)) return buf;
    return device;  // not there (yet): the open that follows will say so
}

std::uint64_t fnv1a(const std::string& text) {
    std::uint64_t h = 14695981039346656037ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

// The pid a lock holder wrote into the file, if it can be read.
std::string holderPid(int fd) {
    // Reads at most 23 bytes from offset 0 and keeps only the leading digits: "1234\n" gives
    // "1234", and an empty or unreadable file gives an empty string.
    char buf[24] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return {};
    std::string pid;
    for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) pid += buf[i];
    return pid;
}

}  // namespace

DeviceLock::~DeviceLock() {
    if (fd_ >= 0) ::close(fd_);
}

// The source is left at -1, so only one object ever closes the descriptor and releases the lock.
DeviceLock::DeviceLock(DeviceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

DeviceLock& DeviceLock::operator=(DeviceLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

std::string lockFileName(const std::string& device) {
    const std::string path = canonical(device);
    std::string stem;
    // Skips a leading slash and turns every byte other than letters, digits, '.', '-' and '_' into
    // '_': "/dev/ttyUSB0" becomes "dev_ttyUSB0", which gives "meshprobe.dev_ttyUSB0.lock".
    for (std::size_t i = path.front() == '/' ? 1 : 0; i < path.size(); ++i) {
        const char c = path[i];
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-' || c == '_';
        stem += plain ? c : '_';
    }
    // A stem longer than 180 characters is cut to 180 and followed by '-' and 16 hex digits of the
    // whole canonical path's hash, so long paths that share their first 180 characters still get
    // different names.
    if (stem.size() > kMaxNameStem) {
        char hash[24];
        std::snprintf(hash, sizeof hash, "-%016llx", static_cast<unsigned long long>(fnv1a(path)));
        stem = stem.substr(0, kMaxNameStem) + hash;
    }
    return "meshprobe." + stem + ".lock";
}

Result<DeviceLock> lockDevice(const std::string& device, const std::string& lockDir) {
    if (device.empty()) return {{}, error("no serial device given")};
    const std::string path = lockDir + "/" + lockFileName(device);
    auto failed = [&](const char* what, int e) -> Result<DeviceLock> {
        return {{}, error("cannot lock " + device + ": " + what + " " + path + ": " + errnoText(e))};
    };

    bool writable = true;
    // O_NOFOLLOW refuses a symbolic link at the path. O_NONBLOCK keeps the open from waiting on a
    // non-regular file, which fstat below then rejects.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0 && errno == EACCES) {
        // Made by another user: a read-only descriptor is enough for the lock.
        writable = false;
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    }
    if (fd < 0) return failed("open", errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return {{}, error("cannot lock " + device + ": " + path + " is not a regular file")};
    }
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting; errno is saved
    // before holderPid and close can change it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        const std::string pid = holderPid(fd);
        ::close(fd);
        if (e != EWOULDBLOCK) return failed("flock", e);
        return {{},
                error("Serial port busy: " + device + " is in use by another meshprobe" +
                      (pid.empty() ? std::string() : " (pid " + pid + ")"))};
    }
    // The pid is written only once the lock is held. With a read-only descriptor the previous text
    // stays in the file, and a failed write is ignored.
    if (writable) {
        const std::string text = std::to_string(::getpid()) + "\n";
        if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
    }
    DeviceLock lock;
    lock.fd_ = fd;
    lock.path_ = path;
    return {std::move(lock), {}};
}

}  // namespace mp::app
