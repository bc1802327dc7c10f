// The simulated kernel on its own: the serial device's state as a kernel
// keeps it (settings, exclusive mode, lock), the line's speed and what the
// settings do to its bytes, files on the scratch root with injected faults,
// signals, the notify socket, poll's seeded choice among ready descriptors,
// and a hang caught instead of waited for.
#include "sim/descriptors.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "loop/loop.h"
#include "ncp/link/frame.h"
#include "ncp/link/vocabulary.h"
#include "support/temp_dir.h"

namespace mp::sim {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace sig = mp::ncp::sig;

const std::string kDevice = "/dev/ttyUSB0";

termios rawSettings() {
    termios t = SerialDevice::cookedSettings();
    ::cfmakeraw(&t);
    ::cfsetispeed(&t, B115200);
    ::cfsetospeed(&t, B115200);
    return t;
}

// A world with one chip on kDevice and a scratch root for files.
struct Kernel {
    explicit Kernel(std::uint64_t seed = 1) : root(test::makeTempDir("mp-sim-")), world(clock, seed), sys(world, root) {
        device = &sys.addSerialDevice(kDevice, {});
    }
    loop::Duration elapsed() const { return clock.elapsed(); }
    // Reads from fd until `want` bytes came or `bound` passed, polling as the loop does.
    Bytes readFor(int fd, std::size_t want, loop::Duration bound) {
        Bytes got;
        const loop::TimePoint end = clock.now() + bound;
        while (got.size() < want && clock.now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (sys.poll(&p, 1, end) <= 0) break;
            std::uint8_t buf[300];
            const ssize_t n = sys.read(fd, buf, sizeof buf);
            if (n > 0) got.insert(got.end(), buf, buf + n);
            if (n > 0) lastRead = elapsed();
        }
        return got;
    }

    std::string root;  // the scratch directory that stands for "/"
    loop::VirtualClock clock;
    World world;
    SimDescriptors sys;
    SerialDevice* device = nullptr;
    loop::Duration lastRead{};
};

// The device keeps its settings, its exclusive mode and its lock as a
// kernel does: the mode and the settings outlive the descriptor that set
// them, the lock goes with its description.
TEST(SimKernel, SerialDeviceKeepsItsStateAcrossOpens) {
    Kernel k;
    const int fd = k.sys.open(kDevice.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, SimDescriptors::kFirstDescriptor);
    struct stat st {};
    ASSERT_EQ(k.sys.fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    termios found{};
    ASSERT_EQ(k.sys.tcgetattr(fd, &found), 0);
    EXPECT_TRUE(found.c_lflag & ICANON) << "a device nobody configured is cooked";
    EXPECT_EQ(::cfgetospeed(&found), B9600);

    ASSERT_EQ(k.sys.flock(fd, LOCK_EX | LOCK_NB), 0);
    int excl = -1;
    ASSERT_EQ(k.sys.ioctl(fd, TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 0);
    ASSERT_EQ(k.sys.ioctl(fd, TIOCEXCL, nullptr), 0);
    const termios raw = rawSettings();
    ASSERT_EQ(k.sys.tcsetattr(fd, TCSANOW, &raw), 0);
    EXPECT_FALSE(k.device->settingsAsFound());

    // A second opener: refused by the exclusive mode unless it is root,
    // and then by the lock.
    errno = 0;
    EXPECT_EQ(k.sys.open(kDevice.c_str(), O_RDWR | O_NONBLOCK), -1);
    EXPECT_EQ(errno, EBUSY);
    k.sys.setRoot(true);
    const int second = k.sys.open(kDevice.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(second, 0);
    errno = 0;
    EXPECT_EQ(k.sys.flock(second, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    ASSERT_EQ(k.sys.ioctl(second, TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 1);

    // Closed without putting things back: the lock goes, the rest stays.
    ASSERT_EQ(k.sys.close(fd), 0);
    EXPECT_EQ(k.device->lockHolder(), 0u);
    EXPECT_TRUE(k.device->exclusive());
    EXPECT_FALSE(k.device->settingsAsFound());
    EXPECT_EQ(k.sys.flock(second, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(k.sys.tcsetattr(second, TCSANOW, &found), 0);
    ASSERT_EQ(k.sys.ioctl(second, TIOCNXCL, nullptr), 0);
    EXPECT_TRUE(k.device->settingsAsFound());
    EXPECT_FALSE(k.device->exclusive());
    ASSERT_EQ(k.sys.close(second), 0);
    EXPECT_TRUE(k.sys.openDescriptors().empty());

    // Another program's lock, and a device that is gone.
    k.device->lockedElsewhere(true);
    const int third = k.sys.open(kDevice.c_str(), O_RDWR | O_NONBLOCK);
    EXPECT_EQ(k.sys.flock(third, LOCK_EX | LOCK_NB), -1);
    k.device->unplug();
    std::uint8_t b = 0;
    EXPECT_EQ(k.sys.read(third, &b, 1), 0) << "a hung-up line reads as its end";
    errno = 0;
    EXPECT_EQ(k.sys.write(third, &b, 1), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(k.sys.open(kDevice.c_str(), O_RDWR | O_NONBLOCK), -1);
    EXPECT_EQ(errno, ENOENT);
}

// A ping and its answer take their line time, 10 bits a byte at 115200
// baud, however the line cuts them; settings other than raw 115200 8N1
// spoil the exchange as they would on a real line.
TEST(SimKernel, LineCarriesBytesAtItsSpeedAndAsItsSettingsSay) {
    const Bytes ping = ncp::Frame::request(sig::SocPing).toBytes();
    const Bytes answer = ncp::Frame::request(sig::SocPing, {0x00}).toBytes();
    const loop::Duration exchange = SerialDevice::lineTime(ping.size()) + SerialDevice::lineTime(answer.size());
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(exchange).count(), (5 + 6) * 86806);

    struct Case {
        const char* name;
        void (*settings)(termios&);
        bool answered;
    };
    const std::vector<Case> cases = {
        {"raw 115200 8N1", [](termios&) {}, true},
        {"9600 baud", [](termios& t) { ::cfsetospeed(&t, B9600); }, false},
        {"parity", [](termios& t) { t.c_cflag |= PARENB; }, false},
        {"hardware flow control", [](termios& t) { t.c_cflag |= CRTSCTS; }, false},
        {"canonical input (no line end in the answer)", [](termios& t) { t.c_lflag |= ICANON; }, false},
        {"receiver off", [](termios& t) { t.c_cflag &= ~static_cast<tcflag_t>(CREAD); }, false},
    };
    for (std::uint64_t seed = 1; seed <= 8; ++seed) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
            Kernel k(seed);
            const int fd = k.sys.open(kDevice.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            termios t = rawSettings();
            c.settings(t);
            ASSERT_EQ(k.sys.tcsetattr(fd, TCSANOW, &t), 0);
            ASSERT_EQ(k.sys.write(fd, ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
            const Bytes got = k.readFor(fd, answer.size(), 1s);
            if (c.answered) {
                EXPECT_EQ(got, answer);
                EXPECT_EQ(k.lastRead, exchange) << "the last byte is readable when it has crossed the line";
            } else {
                EXPECT_NE(got, answer);
            }
            k.sys.close(fd);
        }
    }
}

// The chip's bytes for a host that does not read: 4 KiB are kept, the
// rest is lost, and the device counts it.
TEST(SimKernel, InputBufferOverflowLosesBytes) {
    Kernel k;
    const int fd = k.sys.open(kDevice.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    const termios raw = rawSettings();
    ASSERT_EQ(k.sys.tcsetattr(fd, TCSANOW, &raw), 0);
    const Bytes ping = ncp::Frame::request(sig::SocPing).toBytes();
    for (int i = 0; i < 1000; ++i) {
        pollfd p{fd, POLLOUT, 0};
        ASSERT_EQ(k.sys.poll(&p, 1, k.clock.now() + 1s), 1);
        ASSERT_EQ(k.sys.write(fd, ping.data(), ping.size()), 5);
    }
    k.sys.poll(nullptr, 0, k.clock.now() + 10s);  // the world runs, nobody reads
    Bytes all;
    std::uint8_t buf[8192];
    for (ssize_t n; (n = k.sys.read(fd, buf, sizeof buf)) > 0;) all.insert(all.end(), buf, buf + n);
    EXPECT_EQ(all.size(), SerialDevice::kInputBuffer);
    EXPECT_EQ(k.device->overrun(), 1000 * 6 - SerialDevice::kInputBuffer);
}

// Files live under the scratch root; faults are injected by path.
TEST(SimKernel, FilesOnTheScratchRootWithInjectedFaults) {
    Kernel k;
    const std::string dir = k.root + "/var/lib/fw";
    std::filesystem::create_directories(dir + "/subdir");
    std::ofstream(dir + "/image") << "0123456789";
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);

    std::string stalled;
    k.sys.onStall([&](const std::string& what) { stalled = what; });
    struct Case {
        const char* path;
        int flags;
        int openErrno;  // 0: opens
        int readErrno;  // when it opens: 0 reads the content
        std::string content;
    };
    k.sys.failRead("/var/lib/fw/unreadable", EIO);
    std::ofstream(dir + "/unreadable") << "x";
    k.sys.failOpen("/var/lib/fw/denied", EACCES);
    const std::vector<Case> cases = {
        {"/var/lib/fw/image", O_RDONLY, 0, 0, "0123456789"},
        {"/var/lib/fw/missing", O_RDONLY, ENOENT, 0, ""},
        {"/var/lib/fw/unreadable", O_RDONLY, 0, EIO, ""},
        {"/var/lib/fw/denied", O_RDONLY, EACCES, 0, ""},
        {"/var/lib/fw/subdir", O_RDONLY, 0, EISDIR, ""},
        {"/var/lib/fw/fifo", O_RDONLY | O_NONBLOCK, 0, 0, ""},
        {"/var/lib/fw/../../../etc/passwd", O_RDONLY, EACCES, 0, ""},
        {"relative", O_RDONLY, ENOENT, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        errno = 0;
        const int fd = k.sys.open(c.path, c.flags);
        if (c.openErrno) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.openErrno);
            continue;
        }
        ASSERT_GE(fd, SimDescriptors::kFirstDescriptor);
        char buf[64] = {};
        errno = 0;
        const ssize_t n = k.sys.read(fd, buf, sizeof buf);
        if (c.readErrno) {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(errno, c.readErrno);
        } else {
            EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), c.content);
        }
        EXPECT_EQ(k.sys.close(fd), 0);
    }
    EXPECT_TRUE(stalled.empty());
    // A FIFO opened for a blocking read waits for a writer that never comes.
    errno = 0;
    EXPECT_EQ(k.sys.open("/var/lib/fw/fifo", O_RDONLY), -1);
    EXPECT_EQ(errno, EDEADLK);
    EXPECT_NE(stalled.find("FIFO"), std::string::npos) << stalled;
    EXPECT_TRUE(k.sys.openDescriptors().empty());
}

// Stop signals reach a signalfd; two of one kind while one is pending are
// one, and the lower number is read first, as the kernel does.
TEST(SimKernel, SignalsWaitForTheSignalfd) {
    Kernel k;
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&mask, s);
    k.sys.raise(SIGTERM);  // before anyone listens: pending
    const int fd = k.sys.signalfd(mask);
    k.sys.raise(SIGTERM);
    k.sys.raise(SIGINT);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(k.sys.poll(&p, 1, k.clock.now()), 1);
    signalfd_siginfo info[4];
    const ssize_t n = k.sys.read(fd, info, sizeof info);
    ASSERT_EQ(n, static_cast<ssize_t>(2 * sizeof(signalfd_siginfo)));
    EXPECT_EQ(info[0].ssi_signo, static_cast<std::uint32_t>(SIGINT));
    EXPECT_EQ(info[1].ssi_signo, static_cast<std::uint32_t>(SIGTERM));
    errno = 0;
    EXPECT_EQ(k.sys.read(fd, info, sizeof info), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(k.sys.poll(&p, 1, k.clock.now()), 0);
}

// The notify socket: datagrams recorded in order; a supervisor that stops
// reading fills up and the sender is refused, not blocked.
TEST(SimKernel, NotifyDatagramsReachTheListener) {
    Kernel k;
    NotifyListener supervisor;
    supervisor.capacity = 2;
    k.sys.listenDatagrams("@notify", supervisor);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const char name[] = "\0notify";
    std::memcpy(addr.sun_path, name, sizeof name - 1);
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof name - 1);
    const int fd = k.sys.socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    for (const char* m : {"STATUS=starting", "READY=1", "STATUS=late"}) {
        const ssize_t r = k.sys.sendto(fd, m, std::strlen(m), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
        EXPECT_EQ(r, static_cast<ssize_t>(std::strlen(m))) << m;
    }
    EXPECT_EQ(supervisor.received, (std::vector<std::string>{"STATUS=starting", "READY=1", "STATUS=late"}));
    supervisor.reading = false;
    errno = 0;
    EXPECT_EQ(k.sys.sendto(fd, "X", 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len), -1);
    EXPECT_EQ(errno, EAGAIN);
    addr.sun_path[1] = 'x';
    errno = 0;
    EXPECT_EQ(k.sys.sendto(fd, "X", 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len), -1);
    EXPECT_EQ(errno, ECONNREFUSED) << "nobody listens there";
    k.sys.close(fd);
}

// Several ready descriptors: which ones a poll reports comes from the seed,
// the same for the same seed, and every choice is made by some seed.
TEST(SimKernel, PollReportsWhatTheSeedChooses) {
    auto reported = [](std::uint64_t seed) {
        Kernel k(seed);
        std::ofstream(k.root + "/a") << "a";
        std::ofstream(k.root + "/b") << "b";
        pollfd p[2] = {{k.sys.open("/a", O_RDONLY), POLLIN, 0}, {k.sys.open("/b", O_RDONLY), POLLIN, 0}};
        std::string out;
        for (int turn = 0; turn < 6; ++turn) {
            const int n = k.sys.poll(p, 2, loop::kNever);
            out += n == 2 ? 'B' : (p[0].revents ? 'a' : 'b');
        }
        return out;
    };
    std::set<char> seen;
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
        const std::string first = reported(seed);
        EXPECT_EQ(reported(seed), first) << "seed " << seed;
        seen.insert(first.begin(), first.end());
    }
    EXPECT_EQ(seen, (std::set<char>{'a', 'b', 'B'}));
}

// Nothing can ever happen, or only after the case's bound: a hang, caught.
TEST(SimKernel, AHangIsCaughtNotWaitedFor) {
    Kernel k;
    std::vector<std::string> stalls;
    k.sys.onStall([&](const std::string& what) { stalls.push_back(what); });
    const int fd = k.sys.open(kDevice.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    pollfd p{fd, POLLIN, 0};
    errno = 0;
    EXPECT_EQ(k.sys.poll(&p, 1, loop::kNever), -1);
    EXPECT_EQ(errno, EDEADLK);

    k.sys.setHorizon(k.clock.now() + 60s);
    EXPECT_EQ(k.sys.poll(&p, 1, k.clock.now() + 30s), 0) << "within the bound: a plain time-out";
    EXPECT_EQ(k.elapsed(), 30s);
    EXPECT_EQ(k.sys.poll(&p, 1, k.clock.now() + 90s), -1);
    EXPECT_EQ(stalls.size(), 2u);
    EXPECT_TRUE(k.sys.stalled());

    // A blocking read (no O_NONBLOCK) of a silent chip waits, then hangs.
    const int blocking = k.sys.open(kDevice.c_str(), O_RDWR | O_NOCTTY);
    std::uint8_t b = 0;
    EXPECT_EQ(k.sys.read(blocking, &b, 1), -1);
    EXPECT_EQ(k.sys.blockingWaits().size(), 1u);
    EXPECT_EQ(stalls.size(), 3u);
}

// The loop on the simulated kernel: a task asks the chip for its version
// and awaits the answer; virtual time moves exactly as the line needs.
struct Asked {
    Bytes answer;
    loop::Duration at{};
};

loop::Task<void> askVersion(loop::Loop* l, Kernel* k, Asked* out) {
    loop::Descriptors& d = l->descriptors();
    const int fd = d.open(kDevice.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    const termios raw = rawSettings();
    d.tcsetattr(fd, TCSANOW, &raw);
    const Bytes version = ncp::Frame::request(sig::SocVersion).toBytes();
    d.write(fd, version.data(), version.size());
    const loop::TimePoint deadline = l->now() + 3s;
    while (out->answer.size() < 13) {
        const short ev = co_await l->ready(fd, POLLIN, deadline);
        if (!ev) break;
        std::uint8_t buf[100];
        const ssize_t n = d.read(fd, buf, sizeof buf);
        if (n > 0) out->answer.insert(out->answer.end(), buf, buf + n);
    }
    out->at = k->elapsed();
    d.close(fd);
}

TEST(SimKernel, TheLoopRunsOnTheSimulatedKernel) {
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(seed);
        Kernel k(seed);
        loop::Loop loop(k.clock, k.sys);
        Asked asked;
        loop.run(askVersion(&loop, &k, &asked));
        EXPECT_EQ(asked.answer, ncp::Frame::request(sig::SocVersion, {0x00, 0x01, 0x02, 1, 2, 3, 6, 7}).toBytes());
        EXPECT_EQ(asked.at, SerialDevice::lineTime(5) + SerialDevice::lineTime(13));
        EXPECT_TRUE(k.sys.openDescriptors().empty());
    }
}

}  // namespace
}  // namespace mp::sim
