// Descriptors for a test that stands behind one or two of the process's
// edges and leaves the rest to the system.
//
// ForwardingDescriptors passes every call on to other descriptors (usually
// a SystemDescriptors on the test's virtual clock); a test overrides what it
// plays itself. TestSignals plays the stop signals: its signal descriptor is
// a pipe, and deliver(sig) puts one record in it, as the kernel's signal
// descriptor gives one per signal. So a test sends SIGTERM to the code under
// test through its loop, at a moment of its choosing, without a real signal
// (which would reach the test program itself).
//
//   VirtualClock clock;
//   SystemDescriptors system(clock);
//   test::TestSignals fds(system);
//   Loop loop(clock, fds);
//   ...
//   fds.deliver(SIGTERM);
//
// Threads: the loop's.
#pragma once

#include <signal.h>

#include "loop/descriptors.h"

namespace mp::test {

class ForwardingDescriptors : public loop::Descriptors {
public:
    explicit ForwardingDescriptors(loop::Descriptors& next) : next_(next) {}

    int open(const char* path, int flags) override { return next_.open(path, flags); }
    int close(int fd) override { return next_.close(fd); }
    ssize_t read(int fd, void* buf, std::size_t n) override { return next_.read(fd, buf, n); }
    ssize_t write(int fd, const void* buf, std::size_t n) override { return next_.write(fd, buf, n); }
    int fstat(int fd, struct stat* st) override { return next_.fstat(fd, st); }
    int stat(const char* path, struct stat* st) override { return next_.stat(path, st); }
    int flock(int fd, int operation) override { return next_.flock(fd, operation); }
    int ioctl(int fd, unsigned long request, void* arg) override { return next_.ioctl(fd, request, arg); }
    int tcgetattr(int fd, termios* t) override { return next_.tcgetattr(fd, t); }
    int tcsetattr(int fd, int when, const termios* t) override { return next_.tcsetattr(fd, when, t); }
    int socket(int domain, int type, int protocol) override { return next_.socket(domain, type, protocol); }
    int connect(int fd, const sockaddr* addr, socklen_t len) override { return next_.connect(fd, addr, len); }
    int getsockopt(int fd, int level, int name, void* value, socklen_t* len) override {
        return next_.getsockopt(fd, level, name, value, len);
    }
    int setsockopt(int fd, int level, int name, const void* value, socklen_t len) override {
        return next_.setsockopt(fd, level, name, value, len);
    }
    ssize_t sendto(int fd, const void* buf, std::size_t n, int flags, const sockaddr* to, socklen_t len) override {
        return next_.sendto(fd, buf, n, flags, to, len);
    }
    int signalfd(const sigset_t& mask) override { return next_.signalfd(mask); }
    int poll(pollfd* fds, nfds_t n, loop::TimePoint deadline) override { return next_.poll(fds, n, deadline); }

protected:
    loop::Descriptors& next_;
};

class TestSignals : public ForwardingDescriptors {
public:
    explicit TestSignals(loop::Descriptors& next);
    ~TestSignals() override;
    TestSignals(const TestSignals&) = delete;
    TestSignals& operator=(const TestSignals&) = delete;

    // A descriptor of its own for each caller (who closes it), all reading
    // the one pipe; the mask is remembered.
    int signalfd(const sigset_t& mask) override;
    // One signal for the signal descriptor, taken when the loop next looks.
    void deliver(int sig);
    // The signals asked for by the last signalfd().
    const sigset_t& mask() const { return mask_; }

private:
    int read_ = -1;
    int write_ = -1;
    sigset_t mask_{};
};

}  // namespace mp::test
