// The simulated kernel: loop::Descriptors for a process whose whole world
// is simulated, on a virtual clock. It offers exactly the calls the agent
// makes, with their meaning and their errno:
// - serial device nodes, each with a chip on its line (serial_device.h);
// - files: a real scratch directory stands for the file system's root (the
//   agent's "/var/lib/..." is "<root>/var/lib/..."), so files can be missing,
//   empty, huge, a FIFO or a directory; a read error, an open error or a
//   stat error can be injected on a path;
// - TCP sockets to what listens on the simulated network (the broker,
//   broker.h), and datagram sockets to notify listeners (the supervisor);
// - a signalfd that the scenario makes readable at any moment with raise().
//
// poll() is where time passes: it reports the descriptors that are ready
// or, when none is, lets the world run (agenda.h) up to its next event or
// the loop's deadline, whichever comes first. When several descriptors are
// ready, which of them are reported (and so the order in which the loop
// takes them) is drawn from the seed. A call on a descriptor opened without
// O_NONBLOCK that cannot go on waits as the system's would: the world runs
// until it can (the process stands still meanwhile).
//
// A world where nothing can ever happen again, or that would have to run
// past the case's horizon, is a hang: the kernel notes it in the trace,
// calls the stall handler (the runner ends the case there) and, if that
// returns, fails the call with EDEADLK.
//
// Threads: the loop's. Descriptor numbers start at 1000, so that a real
// system call made on one by mistake fails (EBADF) instead of touching a
// real descriptor.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "loop/descriptors.h"
#include "sim/serial_device.h"
#include "sim/tcp.h"
#include "sim/world.h"

namespace mp::sim {

// A datagram socket's peer: the supervisor's notify socket.
struct NotifyListener {
    std::vector<std::string> received;
    std::size_t capacity = 256;  // datagrams it holds before senders are refused
    bool reading = true;         // false: it holds them, so a sender finds it full
};

class SimDescriptors final : public loop::Descriptors {
public:
    static constexpr int kFirstDescriptor = 1000;

    // `root`: the scratch directory that stands for "/" (empty: no files).
    SimDescriptors(World& world, std::string root);
    ~SimDescriptors() override;
    SimDescriptors(const SimDescriptors&) = delete;
    SimDescriptors& operator=(const SimDescriptors&) = delete;

    // ---- the world, as the scenario builds it -------------------------------

    SerialDevice& addSerialDevice(const std::string& path, chip::ChipOptions chip, chip::FaultOptions faults = {},
                                  termios found = SerialDevice::cookedSettings());
    SerialDevice* serialDevice(const std::string& path);
    // What listens on an IPv4 address and port (not owned).
    void listen(std::uint32_t address, std::uint16_t port, Listener& listener);
    // A notify listener at a socket path ("@name": the abstract namespace).
    void listenDatagrams(const std::string& path, NotifyListener& listener);
    // Errors injected on a path (the path as the agent names it).
    void failOpen(const std::string& path, int error) { openErrors_[path] = error; }
    void failRead(const std::string& path, int error) { readErrors_[path] = error; }
    void failStat(const std::string& path, int error) { statErrors_[path] = error; }
    // The process is root (CAP_SYS_ADMIN): it opens a device in exclusive mode.
    void setRoot(bool root) { root_ = root; }
    // A signal to the process, now; it waits (pending) until a signalfd
    // takes it. Two of one kind while one is pending are one, as in the kernel.
    void raise(int signo);

    // Called after every call the process makes and every step of the
    // world: the runner keeps its record of the world's state current with
    // it, so that the record stands however the process ends.
    void onEveryCall(std::function<void()> fn) { observer_ = std::move(fn); }

    // The bound of a case: the world never runs past it.
    void setHorizon(loop::TimePoint horizon) { horizon_ = horizon; }
    // Called on a hang, with what the process waited for.
    void onStall(std::function<void(const std::string& what)> fn) { onStall_ = std::move(fn); }
    bool stalled() const { return stalled_; }

    // ---- for the case's checks ------------------------------------------------

    struct OpenDescriptor {
        int fd;
        std::string what;  // "serial /dev/ttyUSB0", "file /var/lib/...", "tcp 127.0.0.1:1883", ...
    };
    std::vector<OpenDescriptor> openDescriptors() const;
    // Calls that would have blocked the process, noted as they happened.
    const std::vector<std::string>& blockingWaits() const { return blockingWaits_; }

    // ---- loop::Descriptors ------------------------------------------------------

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
    int poll(pollfd* fds, nfds_t n, loop::TimePoint deadline) override;

private:
    struct Entry;
    // Tells the observer at the end of a call, however the call returns.
    struct Observed {
        explicit Observed(const SimDescriptors& s) : sys(s) {}
        ~Observed() {
            if (sys.observer_) sys.observer_();
        }
        Observed(const Observed&) = delete;
        Observed& operator=(const Observed&) = delete;
        const SimDescriptors& sys;
    };

    Entry* find(int fd);
    int add(std::unique_ptr<Entry> entry);
    short readiness(const Entry& e, short events) const;
    // Runs the world until `done()`; false on a hang (errno EDEADLK).
    bool block(const std::function<bool()>& done, const std::string& what);
    // Lets the world run until its next event, not past `until`; false when
    // nothing can happen before it.
    bool step(loop::TimePoint until);
    void stall(const std::string& what);
    std::string realPath(const std::string& path, int& error) const;
    ssize_t sendDatagram(Entry& e, const void* buf, std::size_t n, const std::string& to);

    World& world_;
    std::string rootDir_;
    bool root_ = false;
    std::map<int, std::unique_ptr<Entry>> fds_;
    int next_ = kFirstDescriptor;
    std::uint64_t descriptions_ = 0;
    std::map<std::string, std::unique_ptr<SerialDevice>> devices_;
    std::map<std::pair<std::uint32_t, std::uint16_t>, Listener*> listeners_;
    std::map<std::string, NotifyListener*> notifyListeners_;
    std::map<std::string, int> openErrors_, readErrors_, statErrors_;
    sigset_t pending_{};
    loop::TimePoint horizon_ = loop::kNever;
    std::function<void(const std::string&)> onStall_;
    std::function<void()> observer_;
    bool stalled_ = false;
    std::vector<std::string> blockingWaits_;
};

}  // namespace mp::sim
