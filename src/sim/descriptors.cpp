/*
 * Stands in for the kernel behind the program's descriptor calls: paths map into a scratch root,
 * serial paths reach simulated devices, TCP sockets reach registered listeners, datagram sockets
 * reach notify listeners, and a signalfd reads signals raised by the scenario. Each descriptor is
 * an Entry in fds_, numbered from next_ and never reused. Waiting means advancing the world's
 * virtual clock to the next agenda event, through block() for blocking calls and poll() for
 * readiness. When nothing more can happen before the horizon, the call is reported as a stall to
 * the onStall callback instead of waiting forever.
 */
#include "sim/descriptors.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace mp::sim {
namespace {

// Names four signals; any other becomes "signal N", so 10 is journaled as "signal 10".
std::string signalName(int signo) {
    switch (signo) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        case SIGQUIT:
            return "SIGQUIT";
        default:
            return "signal " + std::to_string(signo);
    }
}

// A socket path as the agent gives it: "@name" for the abstract namespace.
std::string unixPath(const sockaddr* addr, socklen_t len) {
    // An address too short to hold a path, or not AF_UNIX, gives an empty string, which callers
    // reject. The length comes from len, not a terminator: "abc" after a leading NUL gives "@abc",
    // while a regular path is cut at its first NUL.
    if (!addr || addr->sa_family != AF_UNIX || len <= offsetof(sockaddr_un, sun_path)) return {};
    const auto* un = reinterpret_cast<const sockaddr_un*>(addr);
    const std::size_t n = len - offsetof(sockaddr_un, sun_path);
    std::string path(un->sun_path, std::min(n, sizeof un->sun_path));
    if (!path.empty() && path.front() == '\0') return "@" + path.substr(1);
    return path.substr(0, path.find('\0'));
}

std::string inetText(std::uint32_t address, std::uint16_t port) {
    in_addr a{htonl(address)};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
}

}  // namespace

// One open descriptor; which fields matter depends on its kind.
struct SimDescriptors::Entry {
    enum class Kind { File, Serial, Tcp, Datagram, Signal };
    enum class State { Fresh, Connecting, Connected, Refused };

    explicit Entry(Kind k) : kind(k) {}
    // Only a file entry owns a real descriptor, closed when the entry is erased from fds_.
    ~Entry() {
        if (real >= 0) ::close(real);
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    Kind kind;
    bool nonblocking = false;
    std::string path;  // as the agent named it (files, devices); the peer (sockets)
    int real = -1;     // a file's real descriptor
    // An errno injected for reads of this path; 0 lets reads through to the real file.
    int readError = 0;
    SerialDevice* device = nullptr;
    // Numbers each open of a serial device, so the device can tell its opens apart in open, close
    // and flock.
    std::uint64_t description = 0;
    // Only TCP entries move through these states: Fresh until connect, Connecting until the agenda
    // event decides, then Connected or Refused.
    State state = State::Fresh;
    std::shared_ptr<TcpConnection> conn;
    // The error a refused nonblocking connect leaves for getsockopt(SO_ERROR), cleared when read.
    int soError = 0;
    // The signals this signalfd reports.
    sigset_t mask{};
};

// No signal is pending at the start.
SimDescriptors::SimDescriptors(World& world, std::string root) : world_(world), rootDir_(std::move(root)) {
    sigemptyset(&pending_);
}

SimDescriptors::~SimDescriptors() = default;

// ---- the world -------------------------------------------------------------------

SerialDevice& SimDescriptors::addSerialDevice(const std::string& path, chip::ChipOptions chip,
                                              chip::FaultOptions faults, termios found) {
    // Adding a device at a path already in use replaces the earlier one.
    auto device = std::make_unique<SerialDevice>(world_, path, std::move(chip), std::move(faults), found);
    SerialDevice& d = *device;
    devices_[path] = std::move(device);
    return d;
}

SerialDevice* SimDescriptors::serialDevice(const std::string& path) {
    auto it = devices_.find(path);
    return it == devices_.end() ? nullptr : it->second.get();
}

void SimDescriptors::listen(std::uint32_t address, std::uint16_t port, Listener& listener) {
    // One listener per address and port; a later registration replaces the earlier one.
    listeners_[{address, port}] = &listener;
}

void SimDescriptors::listenDatagrams(const std::string& path, NotifyListener& listener) {
    notifyListeners_[path] = &listener;
}

// Raising only marks the signal pending; nothing happens until a signalfd whose mask includes it
// is read, and raising it twice before that read delivers it once.
void SimDescriptors::raise(int signo) {
    world_.journal.note("signal", signalName(signo));
    sigaddset(&pending_, signo);
}

// Each text starts with the kind, so callers can count by prefix; a TCP entry carries its peer
// once connect has named it.
std::vector<SimDescriptors::OpenDescriptor> SimDescriptors::openDescriptors() const {
    std::vector<OpenDescriptor> out;
    for (const auto& [fd, e] : fds_) {
        std::string what;
        switch (e->kind) {
            case Entry::Kind::File:
                what = "file " + e->path;
                break;
            case Entry::Kind::Serial:
                what = "serial " + e->path;
                break;
            case Entry::Kind::Tcp:
                what = "tcp " + e->path;
                break;
            case Entry::Kind::Datagram:
                what = "datagram socket";
                break;
            case Entry::Kind::Signal:
                what = "signalfd";
                break;
        }
        out.push_back({fd, what});
    }
    return out;
}

// ---- waiting -----------------------------------------------------------------------

bool SimDescriptors::step(loop::TimePoint until) {
    // Moves the clock to the next scheduled event and runs everything due then, including events
    // those schedule for the same moment. It refuses, leaving time unchanged, when there is no
    // event or the next one lies past `until` or past the horizon.
    const loop::TimePoint next = world_.agenda.next();
    if (next == loop::kNever || next > until || next > horizon_) return false;
    world_.clock.advanceTo(next);
    while (world_.agenda.runDue(world_.now())) {}
    return true;
}

// The callback may end the process; if it returns, the waiting call fails with EDEADLK.
void SimDescriptors::stall(const std::string& what) {
    stalled_ = true;
    world_.journal.note("kernel", "hang: " + what);
    if (onStall_) onStall_(what);
}

// Runs the world event by event until `done` holds. Each wait that does not hold at once is
// journaled and listed; if the world runs out of events before the horizon while done is still
// false, the wait is a stall.
bool SimDescriptors::block(const std::function<bool()>& done, const std::string& what) {
    if (done()) return true;
    world_.journal.note("kernel", "blocks: " + what);
    blockingWaits_.push_back(what);
    while (!done()) {
        if (!step(horizon_)) {
            stall(what);
            errno = EDEADLK;
            return false;
        }
    }
    return true;
}

// Each round first runs what is due now, then looks at every descriptor: a negative fd is skipped,
// an unknown one reports POLLNVAL. With nothing ready it steps to the next event before the
// deadline; if none comes, a finite deadline within the horizon is reached by moving the clock
// there and returning 0, and an infinite one or one past the horizon is a stall.
int SimDescriptors::poll(pollfd* fds, nfds_t n, loop::TimePoint deadline) {
    const Observed observed(*this);
    std::vector<nfds_t> ready;
    for (;;) {
        // What the world does at this moment comes before the look.
        while (world_.agenda.runDue(world_.now())) {}
        ready.clear();
        for (nfds_t i = 0; i < n; ++i) {
            fds[i].revents = 0;
            if (fds[i].fd < 0) continue;
            const Entry* e = find(fds[i].fd);
            fds[i].revents = e ? readiness(*e, fds[i].events) : static_cast<short>(POLLNVAL);
            if (fds[i].revents) ready.push_back(i);
        }
        if (!ready.empty()) break;
        if (world_.now() >= deadline) return 0;
        if (step(deadline)) continue;
        if (deadline == loop::kNever || deadline > horizon_) {
            stall(deadline == loop::kNever ? "poll without a deadline, and nothing will happen"
                                           : "poll past the end of the case");
            errno = EDEADLK;
            return -1;
        }
        world_.clock.advanceTo(deadline);
        return 0;
    }
    if (ready.size() == 1) return 1;
    // Several are ready: which of them this poll reports comes from the seed.
    std::vector<bool> keep(ready.size());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < ready.size(); ++i) {
        keep[i] = world_.random.chance(1, 2);
        kept += keep[i] ? 1 : 0;
    }
    if (kept == 0) {
        keep[world_.random.below(ready.size())] = true;
        kept = 1;
    }
    for (std::size_t i = 0; i < ready.size(); ++i)
        if (!keep[i]) fds[ready[i]].revents = 0;
    return static_cast<int>(kept);
}

// A regular file asks the host's poll without waiting. An unconnected TCP socket reports a hangup
// and a refused one an error with a hangup, each with POLLOUT if asked, while a pending connect
// reports nothing; a datagram socket is always writable; a signalfd is readable while any signal
// in its mask is pending.
short SimDescriptors::readiness(const Entry& e, short events) const {
    switch (e.kind) {
        case Entry::Kind::File: {
            pollfd p{e.real, events, 0};
            return ::poll(&p, 1, 0) > 0 ? p.revents : 0;
        }
        case Entry::Kind::Serial:
            return e.device->ready(events);
        case Entry::Kind::Tcp:
            switch (e.state) {
                case Entry::State::Fresh:
                    return static_cast<short>((events & POLLOUT) | POLLHUP);
                case Entry::State::Connecting:
                    return 0;
                case Entry::State::Refused:
                    return static_cast<short>((events & POLLOUT) | POLLERR | POLLHUP);
                case Entry::State::Connected:
                    return e.conn->clientReady(events);
            }
            return 0;
        case Entry::Kind::Datagram:
            return static_cast<short>(events & POLLOUT);
        case Entry::Kind::Signal:
            for (int s = 1; s < NSIG; ++s)
                if (sigismember(&pending_, s) == 1 && sigismember(&e.mask, s) == 1)
                    return static_cast<short>(events & POLLIN);
            return 0;
    }
    return 0;
}

// ---- descriptors -------------------------------------------------------------------

SimDescriptors::Entry* SimDescriptors::find(int fd) {
    auto it = fds_.find(fd);
    return it == fds_.end() ? nullptr : it->second.get();
}

// Numbers only grow, so a closed descriptor's number never comes back; that lets a late connect
// event tell that its socket is gone.
int SimDescriptors::add(std::unique_ptr<Entry> entry) {
    const int fd = next_++;
    fds_[fd] = std::move(entry);
    return fd;
}

// Maps an absolute path into the scratch root, so "/dev/x" becomes the root followed by "/dev/x".
// Relative paths and an empty root give ENOENT; any ".." component gives EACCES, checked component
// by component up to the path's end.
std::string SimDescriptors::realPath(const std::string& path, int& error) const {
    error = ENOENT;
    if (rootDir_.empty() || path.empty() || path.front() != '/') return {};
    for (std::size_t start = 1; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (path.compare(start, end - start, "..") == 0) {
            error = EACCES;  // the scratch root is the whole world
            return {};
        }
        start = end + 1;
    }
    error = 0;
    return rootDir_ + path;
}

// Injected errors come first, then the serial devices by exact path, and only then files under the
// root.
int SimDescriptors::open(const char* path, int flags) {
    const Observed observed(*this);
    const std::string p = path ? path : "";
    if (auto it = openErrors_.find(p); it != openErrors_.end()) {
        world_.journal.note("kernel", "open " + p + ": injected " + std::strerror(it->second));
        errno = it->second;
        return -1;
    }
    if (auto it = devices_.find(p); it != devices_.end()) {
        SerialDevice& device = *it->second;
        const std::uint64_t description = ++descriptions_;
        // The device decides whether this open succeeds; a refusal is returned as the device gives
        // it, with no entry made.
        if (device.open(description, root_) != 0) return -1;
        auto e = std::make_unique<Entry>(Entry::Kind::Serial);
        e->nonblocking = (flags & O_NONBLOCK) != 0;
        e->path = p;
        e->device = &device;
        e->description = description;
        const int fd = add(std::move(e));
        world_.journal.note("kernel", "open " + p + " = " + std::to_string(fd));
        return fd;
    }
    int error = 0;
    const std::string real = realPath(p, error);
    if (error) {
        errno = error;
        return -1;
    }
    struct stat st {};
    // A FIFO is always opened on the host with O_NONBLOCK, so the host's open never waits; only
    // the simulated open may block.
    const bool fifo = ::stat(real.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    if (fifo && !(flags & O_NONBLOCK) && (flags & O_ACCMODE) == O_RDONLY) {
        // The system's open waits for a writer, and none will ever come.
        block([] { return false; }, "open of the FIFO " + p + " waits for a writer");
        return -1;
    }
    const int fd = ::open(real.c_str(), flags | O_CLOEXEC | (fifo ? O_NONBLOCK : 0));
    if (fd < 0) return -1;
    auto e = std::make_unique<Entry>(Entry::Kind::File);
    e->nonblocking = (flags & O_NONBLOCK) != 0;
    e->path = p;
    e->real = fd;
    // A read error injected for this path is fixed on the descriptor at open time.
    if (auto it = readErrors_.find(p); it != readErrors_.end()) e->readError = it->second;
    const int sim = add(std::move(e));
    world_.journal.note("kernel", "open " + p + " = " + std::to_string(sim));
    return sim;
}

int SimDescriptors::close(int fd) {
    const Observed observed(*this);
    auto it = fds_.find(fd);
    if (it == fds_.end()) {
        errno = EBADF;
        return -1;
    }
    Entry& e = *it->second;
    // The device and the connection learn of the close before the entry is erased; the Entry
    // destructor then closes a file's real descriptor.
    if (e.kind == Entry::Kind::Serial) e.device->close(e.description);
    if (e.kind == Entry::Kind::Tcp && e.conn) e.conn->clientClose();
    world_.journal.note("kernel", "close " + std::to_string(fd));
    fds_.erase(it);
    return 0;
}

ssize_t SimDescriptors::read(int fd, void* buf, std::size_t n) {
    const Observed observed(*this);
    Entry* e = find(fd);
    if (!e) {
        errno = EBADF;
        return -1;
    }
    switch (e->kind) {
        case Entry::Kind::File:
            if (e->readError) {
                errno = e->readError;
                return -1;
            }
            return ::read(e->real, buf, n);
        case Entry::Kind::Serial: {
            SerialDevice& d = *e->device;
            // A blocking read waits until the device has bytes, a nonblocking one asks it at once;
            // whatever was read is journaled in hex.
            if (!e->nonblocking && !block([&d] { return d.readable(); }, "read of " + e->path)) return -1;
            const ssize_t r = d.read(buf, n);
            if (r > 0) world_.journal.note("host<serial", hexBytes(static_cast<const std::uint8_t*>(buf), r));
            return r;
        }
        case Entry::Kind::Tcp: {
            // Reading before the connection is established, or after it was refused, fails with
            // ENOTCONN.
            if (e->state != Entry::State::Connected) {
                errno = ENOTCONN;
                return -1;
            }
            TcpConnection& c = *e->conn;
            if (!e->nonblocking && !block([&c] { return c.clientReadable(); }, "read of " + e->path)) return -1;
            return c.clientRead(buf, n);
        }
        case Entry::Kind::Datagram:
            // Nobody ever writes to this socket, so a blocking read is a stall and fails with
            // EDEADLK; a nonblocking one gets EAGAIN.
            if (!e->nonblocking) block([] { return false; }, "read of a datagram socket nobody writes to");
            errno = e->nonblocking ? EAGAIN : EDEADLK;
            return -1;
        case Entry::Kind::Signal: {
            // The buffer must hold at least one record. Signals are delivered lowest number first,
            // as many as fit, each removed from the pending set; a 300-byte buffer takes two
            // 128-byte records.
            if (n < sizeof(signalfd_siginfo)) {
                errno = EINVAL;
                return -1;
            }
            std::size_t filled = 0;
            for (int s = 1; s < NSIG && filled + sizeof(signalfd_siginfo) <= n; ++s) {
                if (sigismember(&pending_, s) != 1 || sigismember(&e->mask, s) != 1) continue;
                sigdelset(&pending_, s);
                signalfd_siginfo info{};
                info.ssi_signo = static_cast<std::uint32_t>(s);
                info.ssi_code = SI_USER;
                std::memcpy(static_cast<char*>(buf) + filled, &info, sizeof info);
                filled += sizeof info;
            }
            if (filled == 0) {
                errno = EAGAIN;
                return -1;
            }
            return static_cast<ssize_t>(filled);
        }
    }
    errno = EBADF;
    return -1;
}

ssize_t SimDescriptors::write(int fd, const void* buf, std::size_t n) {
    const Observed observed(*this);
    Entry* e = find(fd);
    if (!e) {
        errno = EBADF;
        return -1;
    }
    switch (e->kind) {
        case Entry::Kind::File:
            return ::write(e->real, buf, n);
        case Entry::Kind::Serial: {
            SerialDevice& d = *e->device;
            // Writes mirror reads: a blocking one waits until the device has room, and the bytes
            // it accepted are journaled.
            if (!e->nonblocking && !block([&d] { return d.writable(); }, "write to " + e->path)) return -1;
            const ssize_t r = d.write(buf, n);
            if (r > 0) world_.journal.note("host>serial", hexBytes(static_cast<const std::uint8_t*>(buf), r));
            return r;
        }
        case Entry::Kind::Tcp: {
            if (e->state != Entry::State::Connected) {
                errno = ENOTCONN;
                return -1;
            }
            TcpConnection& c = *e->conn;
            if (!e->nonblocking && !block([&c] { return c.clientWritable(); }, "write to " + e->path)) return -1;
            return c.clientWrite(buf, n);
        }
        case Entry::Kind::Datagram:
            // A datagram socket can write only after connect has named its peer.
            if (e->path.empty()) {
                errno = EDESTADDRREQ;
                return -1;
            }
            return sendDatagram(*e, buf, n, e->path);
        case Entry::Kind::Signal:
            errno = EINVAL;
            return -1;
    }
    errno = EBADF;
    return -1;
}

int SimDescriptors::fstat(int fd, struct stat* st) {
    const Observed observed(*this);
    Entry* e = find(fd);
    if (!e) {
        errno = EBADF;
        return -1;
    }
    // Only files have host metadata; the others get a made-up one with just the type and mode,
    // serial lines a character-device number as well.
    if (e->kind == Entry::Kind::File) return ::fstat(e->real, st);
    *st = {};
    switch (e->kind) {
        case Entry::Kind::Serial:
            st->st_mode = S_IFCHR | 0660;
            st->st_rdev = makedev(188, 0);
            break;
        case Entry::Kind::Tcp:
        case Entry::Kind::Datagram:
            st->st_mode = S_IFSOCK | 0777;
            break;
        default:
            st->st_mode = 0600;
            break;
    }
    return 0;
}

int SimDescriptors::stat(const char* path, struct stat* st) {
    const Observed observed(*this);
    const std::string p = path ? path : "";
    // Injected errors, then devices, then the root, in the same order as open; a device that is
    // not present answers ENOENT, as a missing file would.
    if (auto it = statErrors_.find(p); it != statErrors_.end()) {
        errno = it->second;
        return -1;
    }
    if (auto it = devices_.find(p); it != devices_.end()) {
        if (!it->second->present()) {
            errno = ENOENT;
            return -1;
        }
        *st = {};
        st->st_mode = S_IFCHR | 0660;
        st->st_rdev = makedev(188, 0);
        return 0;
    }
    int error = 0;
    const std::string real = realPath(p, error);
    if (error) {
        errno = error;
        return -1;
    }
    return ::stat(real.c_str(), st);
}

int SimDescriptors::flock(int fd, int operation) {
    const Observed observed(*this);
    Entry* e = find(fd);
    if (!e) {
        errno = EBADF;
        return -1;
    }
    if (e->kind == Entry::Kind::File) return ::flock(e->real, operation);
    if (e->kind != Entry::Kind::Serial) {
        errno = EINVAL;
        return -1;
    }
    SerialDevice& d = *e->device;
    const std::uint64_t description = e->description;
    // The first try is immediate; only a blocking request refused with EWOULDBLOCK waits, retrying
    // at each step until granted, with result holding the last try's return.
    if (d.flock(description, operation) == 0) return 0;
    if ((operation & LOCK_NB) || errno != EWOULDBLOCK) return -1;
    int result = -1;
    if (!block([&] { return (result = d.flock(description, operation)) == 0; }, "flock of " + e->path)) return -1;
    return result;
}

int SimDescriptors::ioctl(int fd, unsigned long request, void* arg) {
    const Observed observed(*this);
    Entry* e = find(fd);
    if (!e) {
        errno = EBADF;
        return -1;
    }
    if (e->kind != Entry::Kind::Serial) {
        errno = ENOTTY;
        return -1;
    }
    return e->device->ioctl(request, arg);
}

int SimDescriptors::tcgetattr(int fd, termios* t) {
    const Observed observed(*this);
    Entry* e = find(fd);
    if (!e) {
        errno = EBADF;
        return -1;
    }
    if (e->kind != Entry::Kind::Serial) {
        errno = ENOTTY;
        return -1;
    }
    return e->device->tcgetattr(t);
}

int SimDescriptors::tcsetattr(int fd, int when, const termios* t) {
    const Observed observed(*this);
    Entry* e = find(fd);
    if (!e) {
        errno = EBADF;
        return -1;
    }
    if (e->kind != Entry::Kind::Serial) {
        errno = ENOTTY;
        return -1;
    }
    // TCSANOW applies at once; the other modes wait until the output is drained or the device has
    // gone, so a vanished device cannot leave the call waiting.
    SerialDevice& d = *e->device;
    // The drain of TCSADRAIN and TCSAFLUSH waits, descriptor flags or not.
    if (when != TCSANOW && !block([&d] { return d.outputDrained() || !d.present(); }, "drain of " + e->path)) return -1;
    return d.tcsetattr(when, t);
}

// ---- sockets -------------------------------------------------------------------------

int SimDescriptors::socket(int domain, int type, int) {
    const Observed observed(*this);
    // Only TCP over IPv4 and Unix datagram sockets exist here; SOCK_CLOEXEC is accepted and
    // ignored.
    const int base = type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC);
    std::unique_ptr<Entry> e;
    if (domain == AF_INET && base == SOCK_STREAM)
        e = std::make_unique<Entry>(Entry::Kind::Tcp);
    else if (domain == AF_UNIX && base == SOCK_DGRAM)
        e = std::make_unique<Entry>(Entry::Kind::Datagram);
    else {
        errno = EAFNOSUPPORT;
        return -1;
    }
    e->nonblocking = (type & SOCK_NONBLOCK) != 0;
    return add(std::move(e));
}

int SimDescriptors::connect(int fd, const sockaddr* addr, socklen_t len) {
    const Observed observed(*this);
    Entry* e = find(fd);
    if (!e) {
        errno = EBADF;
        return -1;
    }
    // A datagram connect only remembers the peer, and only when a notify listener is registered at
    // that path.
    if (e->kind == Entry::Kind::Datagram) {
        const std::string path = unixPath(addr, len);
        if (notifyListeners_.count(path) == 0) {
            errno = ENOENT;
            return -1;
        }
        e->path = path;
        return 0;
    }
    if (e->kind != Entry::Kind::Tcp) {
        errno = ENOTSOCK;
        return -1;
    }
    // A TCP socket connects once: while pending a second call gives EALREADY, afterwards EISCONN,
    // even when the first was refused.
    if (e->state == Entry::State::Connecting) {
        errno = EALREADY;
        return -1;
    }
    if (e->state != Entry::State::Fresh) {
        errno = EISCONN;
        return -1;
    }
    if (!addr || addr->sa_family != AF_INET || len < static_cast<socklen_t>(sizeof(sockaddr_in))) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    const std::uint32_t address = ntohl(in->sin_addr.s_addr);
    const std::uint16_t port = ntohs(in->sin_port);
    e->path = inetText(address, port);
    e->state = Entry::State::Connecting;
    // The handshake takes a drawn 20 µs to 2 ms; when the event fires the listener must be
    // registered and listening, or the socket becomes Refused with ECONNREFUSED pending. The same
    // latency is handed to the new connection.
    const loop::Duration latency = world_.random.within(std::chrono::microseconds(20), std::chrono::microseconds(2000));
    world_.agenda.at(world_.now() + latency, [this, fd, address, port, latency] {
        Entry* entry = find(fd);  // numbers are never used twice: a closed socket is simply gone
        if (!entry || entry->state != Entry::State::Connecting) return;
        auto it = listeners_.find({address, port});
        if (it == listeners_.end() || !it->second->listening()) {
            entry->state = Entry::State::Refused;
            entry->soError = ECONNREFUSED;
            world_.journal.note("kernel", "connect " + entry->path + " refused");
            return;
        }
        entry->conn = std::make_shared<TcpConnection>(world_, latency, entry->path);
        entry->state = Entry::State::Connected;
        world_.journal.note("kernel", "connect " + entry->path + " established");
        it->second->accepted(entry->conn);
    });
    if (e->nonblocking) {
        errno = EINPROGRESS;
        return -1;
    }
    // A blocking connect waits for the event; on refusal the error is returned directly and the
    // pending one cleared, so SO_ERROR does not report it again.
    if (!block([e] { return e->state != Entry::State::Connecting; }, "connect to " + e->path)) return -1;
    if (e->state == Entry::State::Connected) return 0;
    e->soError = 0;
    errno = ECONNREFUSED;
    return -1;
}

int SimDescriptors::getsockopt(int fd, int level, int name, void* value, socklen_t* len) {
    const Observed observed(*this);
    Entry* e = find(fd);
    if (!e) {
        errno = EBADF;
        return -1;
    }
    if (e->kind != Entry::Kind::Tcp && e->kind != Entry::Kind::Datagram) {
        errno = ENOTSOCK;
        return -1;
    }
    if (!value || !len || *len < static_cast<socklen_t>(sizeof(int))) {
        errno = EINVAL;
        return -1;
    }
    int v = 0;
    // Only SO_ERROR has a value, and reading it clears it; any other option reads as 0.
    if (level == SOL_SOCKET && name == SO_ERROR) v = std::exchange(e->soError, 0);
    std::memcpy(value, &v, sizeof v);
    *len = sizeof v;
    return 0;
}

// Options are accepted on sockets and have no effect.
int SimDescriptors::setsockopt(int fd, int, int, const void*, socklen_t) {
    const Observed observed(*this);
    Entry* e = find(fd);
    if (!e) {
        errno = EBADF;
        return -1;
    }
    if (e->kind != Entry::Kind::Tcp && e->kind != Entry::Kind::Datagram) {
        errno = ENOTSOCK;
        return -1;
    }
    return 0;
}

ssize_t SimDescriptors::sendto(int fd, const void* buf, std::size_t n, int, const sockaddr* to, socklen_t len) {
    const Observed observed(*this);
    Entry* e = find(fd);
    if (!e) {
        errno = EBADF;
        return -1;
    }
    if (e->kind == Entry::Kind::Datagram) {
        // An explicit destination wins over the connected peer.
        const std::string path = to ? unixPath(to, len) : e->path;
        if (path.empty()) {
            errno = EDESTADDRREQ;
            return -1;
        }
        return sendDatagram(*e, buf, n, path);
    }
    if (e->kind != Entry::Kind::Tcp) {
        errno = ENOTSOCK;
        return -1;
    }
    // A connected stream socket refuses a destination; without one, sendto is a plain write.
    if (to) {
        errno = EISCONN;
        return -1;
    }
    return write(fd, buf, n);
}

ssize_t SimDescriptors::sendDatagram(Entry& e, const void* buf, std::size_t n, const std::string& to) {
    auto it = notifyListeners_.find(to);
    if (it == notifyListeners_.end()) {
        // An abstract name nobody listens on is refused, while a path name is reported missing.
        errno = to.front() == '@' ? ECONNREFUSED : ENOENT;
        return -1;
    }
    NotifyListener& l = *it->second;
    // A listener that is not reading holds up to `capacity` messages, a reading one never fills; a
    // blocking sender waits for room, a nonblocking one gets EAGAIN.
    auto full = [&l] { return !l.reading && l.received.size() >= l.capacity; };
    if (full()) {
        if (e.nonblocking) {
            errno = EAGAIN;
            return -1;
        }
        if (!block([&] { return !full(); }, "send to the notify socket " + to)) return -1;
    }
    l.received.emplace_back(static_cast<const char*>(buf), n);
    world_.journal.note("notify", l.received.back());
    return static_cast<ssize_t>(n);
}

int SimDescriptors::signalfd(const sigset_t& mask) {
    const Observed observed(*this);
    auto e = std::make_unique<Entry>(Entry::Kind::Signal);
    // A signalfd never blocks here, so reading one with nothing pending gives EAGAIN.
    e->nonblocking = true;
    e->mask = mask;
    return add(std::move(e));
}

}  // namespace mp::sim
