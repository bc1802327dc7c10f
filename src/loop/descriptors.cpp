#include "loop/descriptors.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace mp::loop {

SystemDescriptors::SystemDescriptors() = default;

int SystemDescriptors::open(const char* path, int flags) { return ::open(path, flags | O_CLOEXEC); }
int SystemDescriptors::close(int fd) { return ::close(fd); }
ssize_t SystemDescriptors::read(int fd, void* buf, std::size_t n) { return ::read(fd, buf, n); }
ssize_t SystemDescriptors::write(int fd, const void* buf, std::size_t n) { return ::write(fd, buf, n); }
int SystemDescriptors::fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int SystemDescriptors::stat(const char* path, struct stat* st) { return ::stat(path, st); }
int SystemDescriptors::flock(int fd, int operation) { return ::flock(fd, operation); }
int SystemDescriptors::ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
int SystemDescriptors::tcgetattr(int fd, termios* t) { return ::tcgetattr(fd, t); }
int SystemDescriptors::tcsetattr(int fd, int when, const termios* t) { return ::tcsetattr(fd, when, t); }
int SystemDescriptors::socket(int domain, int type, int protocol) {
    return ::socket(domain, type | SOCK_CLOEXEC, protocol);
}
int SystemDescriptors::connect(int fd, const sockaddr* addr, socklen_t len) { return ::connect(fd, addr, len); }
int SystemDescriptors::getsockopt(int fd, int level, int name, void* value, socklen_t* len) {
    return ::getsockopt(fd, level, name, value, len);
}
int SystemDescriptors::setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
    return ::setsockopt(fd, level, name, value, len);
}
ssize_t SystemDescriptors::sendto(int fd, const void* buf, std::size_t n, int flags, const sockaddr* to,
                                  socklen_t len) {
    return ::sendto(fd, buf, n, flags | MSG_NOSIGNAL, to, len);
}
int SystemDescriptors::signalfd(const sigset_t& mask) { return ::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC); }

int SystemDescriptors::poll(pollfd* fds, nfds_t n, TimePoint deadline) {
    if (virtual_) {
        // Virtual time: look without waiting; when nothing is ready, the
        // time until the deadline passes at once. Without a deadline only a
        // descriptor can end the wait, so it waits for one in real time.
        const int ready = ::poll(fds, n, deadline == kNever ? -1 : 0);
        if (ready == 0) virtual_->advanceTo(deadline);
        return ready;
    }
    if (deadline == kNever) return ::ppoll(fds, n, nullptr, nullptr);
    // ppoll's time-out is a duration to the nanosecond: the 10 ms pause
    // before each upload block must not be rounded up to whole milliseconds.
    const auto left = deadline - std::chrono::steady_clock::now();
    timespec ts{};
    if (left > Duration::zero()) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        ts.tv_sec = static_cast<std::time_t>(ns / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    return ::ppoll(fds, n, &ts, nullptr);
}

}  // namespace mp::loop
