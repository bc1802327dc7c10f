// The process's edge to the operating system: every descriptor the agent
// opens, reads, writes or waits for goes through one Descriptors object.
//
// Each operation has the shape and meaning of the system call of the same
// name: it returns what the call returns and sets errno as the call does. So
// the code above it (the serial line with its settings and exclusive mode,
// the broker's socket, the notify socket, the stop signals, the firmware
// files) is written as it would be against the system, and the simulation
// (a chip, a broker, a file system and signals, all in one process) stands
// behind the same operations without a line of that code changing.
//
// poll() is the only operation that waits. It waits until a descriptor is
// ready or the clock reaches `deadline`, on the clock the object was made
// with: SystemDescriptors on the steady clock waits in the kernel's ppoll();
// on a virtual clock it only looks (a time-out of zero) and, when nothing is
// ready, moves the clock on to the deadline instead of waiting for it.
//
// Threads: the loop's.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

#include <cstddef>

#include "loop/clock.h"

namespace mp::loop {

class Descriptors {
public:
    virtual ~Descriptors() = default;

    // Files and devices.
    virtual int open(const char* path, int flags) = 0;
    virtual int close(int fd) = 0;
    virtual ssize_t read(int fd, void* buf, std::size_t n) = 0;
    virtual ssize_t write(int fd, const void* buf, std::size_t n) = 0;
    virtual int fstat(int fd, struct stat* st) = 0;
    virtual int stat(const char* path, struct stat* st) = 0;
    virtual int flock(int fd, int operation) = 0;

    // Terminals: ioctl takes TIOCEXCL, TIOCNXCL (arg unused) and TIOCGEXCL (arg: int*).
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual int tcgetattr(int fd, termios* t) = 0;
    virtual int tcsetattr(int fd, int when, const termios* t) = 0;

    // Sockets.
    virtual int socket(int domain, int type, int protocol) = 0;
    virtual int connect(int fd, const sockaddr* addr, socklen_t len) = 0;
    virtual int getsockopt(int fd, int level, int name, void* value, socklen_t* len) = 0;
    virtual int setsockopt(int fd, int level, int name, const void* value, socklen_t len) = 0;
    virtual ssize_t sendto(int fd, const void* buf, std::size_t n, int flags, const sockaddr* to, socklen_t len) = 0;

    // Signals: a descriptor that reads one signalfd_siginfo per signal of
    // `mask` delivered to the process (the caller blocks them first).
    virtual int signalfd(const sigset_t& mask) = 0;

    // Waits until one of fds is ready or the clock reaches `deadline`
    // (kNever: no deadline). Returns poll()'s count of ready descriptors.
    virtual int poll(pollfd* fds, nfds_t n, TimePoint deadline) = 0;
};

class VirtualClock;

// The real system calls.
class SystemDescriptors final : public Descriptors {
public:
    // On the steady clock: poll() waits in the kernel.
    SystemDescriptors();
    // On a virtual clock: poll() never waits for time; see the header.
    explicit SystemDescriptors(VirtualClock& clock) : virtual_(&clock) {}

    int open(const char* path, int flags) override;
    int close(int fd) override;
    ssize_t read(int fd, void* buf, std::size_t n) override;
    ssize_t write(int fd, const void* buf, std::size_t n) override;
    int fstat(int fd, struct stat* st) override;
    int stat(const char* path, struct stat* st) override;
    int flock(int fd, int operation) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    int tcgetattr(int fd, termios* t) override;
    int tcsetattr(int fd, int when, const termios* t) override;
    int socket(int domain, int type, int protocol) override;
    int connect(int fd, const sockaddr* addr, socklen_t len) override;
    int getsockopt(int fd, int level, int name, void* value, socklen_t* len) override;
    int setsockopt(int fd, int level, int name, const void* value, socklen_t len) override;
    ssize_t sendto(int fd, const void* buf, std::size_t n, int flags, const sockaddr* to, socklen_t len) override;
    int signalfd(const sigset_t& mask) override;
    int poll(pollfd* fds, nfds_t n, TimePoint deadline) override;

private:
    VirtualClock* virtual_ = nullptr;
};

}  // namespace mp::loop
