// The system's descriptors with chosen calls made to fail, as a disk that
// goes bad under a file would: a test sets the error number a call fails
// with, and the call fails with it from then on (0 again: the call passes).
//
//   mp::test::FailingDescriptors fds;
//   fds.failRead = EIO;
//   auto [image, err] = ncp::readFileBin(fds, dir);  // "read <path>: input/output error"
#pragma once

#include <cerrno>

#include "loop/descriptors.h"

namespace mp::test {

class FailingDescriptors final : public loop::Descriptors {
public:
    int failOpen = 0;
    int failRead = 0;
    int failFstat = 0;
    int failStat = 0;

    int open(const char* path, int flags) override { return failOpen ? fail(failOpen) : system_.open(path, flags); }
    int close(int fd) override { return system_.close(fd); }
    ssize_t read(int fd, void* buf, std::size_t n) override {
        return failRead ? fail(failRead) : system_.read(fd, buf, n);
    }
    ssize_t write(int fd, const void* buf, std::size_t n) override { return system_.write(fd, buf, n); }
    int fstat(int fd, struct stat* st) override { return failFstat ? fail(failFstat) : system_.fstat(fd, st); }
    int stat(const char* path, struct stat* st) override { return failStat ? fail(failStat) : system_.stat(path, st); }
    int flock(int fd, int operation) override { return system_.flock(fd, operation); }
    int ioctl(int fd, unsigned long request, void* arg) override { return system_.ioctl(fd, request, arg); }
    int tcgetattr(int fd, termios* t) override { return system_.tcgetattr(fd, t); }
    int tcsetattr(int fd, int when, const termios* t) override { return system_.tcsetattr(fd, when, t); }
    int socket(int domain, int type, int protocol) override { return system_.socket(domain, type, protocol); }
    int connect(int fd, const sockaddr* addr, socklen_t len) override { return system_.connect(fd, addr, len); }
    int getsockopt(int fd, int level, int name, void* value, socklen_t* len) override {
        return system_.getsockopt(fd, level, name, value, len);
    }
    int setsockopt(int fd, int level, int name, const void* value, socklen_t len) override {
        return system_.setsockopt(fd, level, name, value, len);
    }
    ssize_t sendto(int fd, const void* buf, std::size_t n, int flags, const sockaddr* to, socklen_t len) override {
        return system_.sendto(fd, buf, n, flags, to, len);
    }
    int signalfd(const sigset_t& mask) override { return system_.signalfd(mask); }
    int poll(pollfd* fds, nfds_t n, loop::TimePoint deadline) override { return system_.poll(fds, n, deadline); }

private:
    static int fail(int e) {
        errno = e;
        return -1;
    }
    loop::SystemDescriptors system_;
};

}  // namespace mp::test
