// The serial line as the agent opens it: its own through every name of the
// device while it is open, and left as it was found on every way the line is
// closed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "common/log.h"
#include "common/process_end.h"
#include "common/termination.h"
#include "loop/loop.h"
#include "ncp/link/serial_port.h"
#include "support/pty.h"
#include "support/temp_dir.h"

namespace mp::ncp {
namespace {

using test::Pty;

// Whether the line is in exclusive mode, seen through a descriptor of our
// own (as root the open passes the mode; without CAP_SYS_ADMIN the mode
// itself refuses the open with EBUSY).
bool exclusive(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == EBUSY;
    int on = 0;
    const bool known = ::ioctl(fd, TIOCGEXCL, &on) == 0;
    ::close(fd);
    EXPECT_TRUE(known) << "TIOCGEXCL";
    return on != 0;
}

// Whether the mode can be read here at all: Linux has TIOCGEXCL since 3.8,
// but an emulator of another architecture (qemu-user 7.2 for the armhf tests)
// may not pass it on. The agent then relies on the open's own EBUSY.
bool modeReadable() {
    Pty pty;
    const int fd = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int on = 0;
    const bool known = ::ioctl(fd, TIOCGEXCL, &on) == 0;
    ::close(fd);
    return known;
}

// The line's settings, seen through a descriptor of our own.
termios settings(const std::string& path) {
    termios tio{};
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::tcgetattr(fd, &tio), 0);
    ::close(fd);
    return tio;
}

// Settings of a line that some other program left behind: 9600 baud, 7E1,
// echo and line editing on, XON/XOFF. Nothing the agent sets itself.
termios foundSettings(const std::string& path) {
    termios tio = settings(path);
    tio.c_cflag = static_cast<tcflag_t>((tio.c_cflag & ~CSIZE) | CS7 | PARENB | CREAD);
    tio.c_iflag |= IXON | IXOFF | ICRNL;
    tio.c_lflag |= ECHO | ICANON | ISIG;
    tio.c_cc[VMIN] = 4;
    ::cfsetispeed(&tio, B9600);
    ::cfsetospeed(&tio, B9600);
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::tcsetattr(fd, TCSANOW, &tio), 0);
    ::close(fd);
    return settings(path);
}

::testing::AssertionResult sameSettings(const termios& a, const termios& b) {
    if (a.c_iflag != b.c_iflag || a.c_oflag != b.c_oflag || a.c_cflag != b.c_cflag || a.c_lflag != b.c_lflag ||
        ::cfgetispeed(&a) != ::cfgetispeed(&b) || ::cfgetospeed(&a) != ::cfgetospeed(&b) ||
        std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) != 0)
        return ::testing::AssertionFailure()
               << "iflag " << a.c_iflag << "/" << b.c_iflag << " oflag " << a.c_oflag << "/" << b.c_oflag << " cflag "
               << a.c_cflag << "/" << b.c_cflag << " lflag " << a.c_lflag << "/" << b.c_lflag;
    return ::testing::AssertionSuccess();
}

// The agent's own settings while the port is open; the line's earlier ones
// once it is closed, by close() or by the destructor.
TEST(SerialPort, LineSettingsAreRestoredWhenClosed) {
    Pty pty;
    ASSERT_TRUE(pty.ok()) << pty.error();
    const termios found = foundSettings(pty.slavePath());
    for (const bool byClose : {true, false}) {
        SCOPED_TRACE(byClose ? "close()" : "destructor");
        auto [port, err] = SerialPort::open(pty.slavePath());
        ASSERT_FALSE(err) << err.text();
        const termios open = settings(pty.slavePath());
        EXPECT_FALSE(sameSettings(open, found));
        EXPECT_EQ(::cfgetospeed(&open), B115200);
        EXPECT_EQ(open.c_lflag & (ECHO | ICANON), 0u);
        if (byClose) {
            EXPECT_FALSE(port->close());
        }
        delete port;
        EXPECT_TRUE(sameSettings(settings(pty.slavePath()), found));
    }
}

TEST(SerialPort, ExclusiveWhileOpenAndClearedWhenClosed) {
    if (!modeReadable()) GTEST_SKIP() << "TIOCGEXCL is not available here (an emulator of another architecture?)";
    Pty pty;
    ASSERT_TRUE(pty.ok()) << pty.error();
    ASSERT_FALSE(exclusive(pty.slavePath()));
    {
        auto [port, err] = SerialPort::open(pty.slavePath());
        ASSERT_FALSE(err) << err.text();
        EXPECT_TRUE(exclusive(pty.slavePath()));
        EXPECT_FALSE(port->close());
        EXPECT_FALSE(exclusive(pty.slavePath()));
        delete port;
    }
    // The destructor closes a port that was never closed.
    auto [port, err] = SerialPort::open(pty.slavePath());
    ASSERT_FALSE(err) << err.text();
    EXPECT_TRUE(exclusive(pty.slavePath()));
    delete port;
    EXPECT_FALSE(exclusive(pty.slavePath()));
}

// One program per device, whatever name the device is opened by: its path
// again or a link to it (a bind mount is the same node too). While one port
// holds the line every other open is refused as busy, root's included; once
// it is closed the line opens again through any name.
TEST(SerialPort, OpenThroughAnyNameOfAHeldDeviceIsBusy) {
    Pty pty;
    ASSERT_TRUE(pty.ok()) << pty.error();
    const std::string link = test::makeTempDir("mp-names-") + "/link";
    ASSERT_EQ(::symlink(pty.slavePath().c_str(), link.c_str()), 0);
    const std::string names[] = {pty.slavePath(), link};
    for (const auto& first : names) {
        auto [port, err] = SerialPort::open(first);
        ASSERT_FALSE(err) << first << ": " << err.text();
        for (const auto& second : names) {
            SCOPED_TRACE(first + " then " + second);
            auto [again, busy] = SerialPort::open(second);
            EXPECT_TRUE(isPortBusy(busy)) << busy.text();
            EXPECT_EQ(busy.text(), "Serial port busy: " + second);
            delete again;
        }
        delete port;
    }
    for (const auto& name : names) {
        auto [port, err] = SerialPort::open(name);
        EXPECT_FALSE(err) << name << ": " << err.text();
        delete port;
    }
}

// A program that holds the device in exclusive mode through a node of its
// own (a second device node: no lock on ours to find) still holds the
// device: the open is refused as busy, even for root, which the mode itself
// would let through. The other program's mode is left alone.
TEST(SerialPort, DeviceInExclusiveModeIsBusyEvenForRoot) {
    if (!modeReadable()) GTEST_SKIP() << "TIOCGEXCL is not available here (an emulator of another architecture?)";
    Pty pty;
    ASSERT_TRUE(pty.ok()) << pty.error();
    const int other = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::ioctl(other, TIOCEXCL), 0);
    auto [port, err] = SerialPort::open(pty.slavePath());
    EXPECT_EQ(err.text(), "Serial port busy: " + pty.slavePath());
    delete port;
    EXPECT_TRUE(exclusive(pty.slavePath()));
    ASSERT_EQ(::ioctl(other, TIOCNXCL), 0);
    ::close(other);
    auto reopened = SerialPort::open(pty.slavePath());
    EXPECT_FALSE(reopened.err) << reopened.err.text();
    delete reopened.value;
}

// The agent never closes the line itself: the process ends with the line
// open, by a fatal line, by the exit after the start-up or by a stop it
// honours. The line is left as it was found all the same: without exclusive
// mode (on a pseudo-terminal the mode would otherwise outlive the process
// and refuse the next run of a user without CAP_SYS_ADMIN), with its earlier
// settings.
TEST(SerialPort, LineIsLeftAsFoundWhenTheProcessEnds) {
    const bool modeKnown = modeReadable();  // else only the settings are checked
    struct Case {
        const char* name;
        std::function<void()> end;  // ends the child process
        bool signalled;
        int status;  // exit status, or the signal
    };
    const Case cases[] = {
        {"fatal line", [] { log::ncp().fatal("Serial port error", {log::f("error", "test")}); }, false, 1},
        {"exit after the start-up", [] { process_end::exitNow(0); }, false, 0},
        {"honoured stop",
         [] {
             const sigset_t stops = termination::blockStopSignals();
             loop::VirtualClock clock;
             loop::SystemDescriptors fds(clock);
             loop::Loop loop(clock, fds);
             loop.detach(termination::watch(loop, stops));
             ::kill(::getpid(), SIGTERM);
             loop.runFor(std::chrono::seconds(1));
         },
         true, SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        ASSERT_TRUE(pty.ok()) << pty.error();
        const termios found = foundSettings(pty.slavePath());
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            log::setSink([](std::string_view) {});  // the child's lines are not part of the test's output
            auto [port, err] = SerialPort::open(pty.slavePath());
            if (err) ::_exit(90);
            (void)!::write(ready[1], "o", 1);
            c.end();
            ::_exit(91);  // not reached
        }
        ::close(ready[1]);
        char opened = 0;
        EXPECT_EQ(::read(ready[0], &opened, 1), 1);  // the child holds the line now
        ::close(ready[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (c.signalled) {
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), c.status);
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(WEXITSTATUS(status), c.status);
        }
        if (modeKnown) {
            EXPECT_FALSE(exclusive(pty.slavePath()));
        }
        EXPECT_TRUE(sameSettings(settings(pty.slavePath()), found));
    }
}

}  // namespace
}  // namespace mp::ncp
