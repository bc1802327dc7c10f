#include "ncp/link/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "common/errno_text.h"
#include "common/process_end.h"

namespace mp::ncp {
namespace {

Err openError(const std::string& path, int e) {
    if (e == EBUSY) return error(kPortBusyText + ": " + path);
    if (e == EACCES) return error("Permission denied");
    return error("open " + path + ": " + errnoText(e));
}

// A write that makes no progress for this long fails. A real UART drains at
// line speed whatever the other end does (there is no flow control), so only
// a line that nobody reads (a pseudo-terminal) can stall this long.
constexpr int kWriteStallMs = 10000;

// The lines this process holds, with the line settings they had when it
// opened them. The exclusive mode and the settings belong to the device, not
// to the descriptor: on a pseudo-terminal the mode outlives the process and a
// later program without CAP_SYS_ADMIN could no longer open the line, and any
// line keeps the raw 115200 settings for the next program (a GPS that
// happened to carry the adapter's name). The device is therefore left as it
// was found on every path that closes the line: close(), a failed open, and
// the end of the process (a fatal line, the exit after start-up, an honoured
// stop), whose hook restores every line still open. The settings are put
// back first, while the line is still ours alone.
struct HeldLine {
    int fd;
    termios found;  // the settings at open
};

struct HeldLines {
    std::mutex mutex;
    std::vector<HeldLine> lines;  // guarded by mutex
};

// Puts the line's settings back and clears its exclusive mode. Failures are
// of no use to anyone here: the device may be gone (unplugged).
void leaveAsFound(const HeldLine& line) {
    (void)::tcsetattr(line.fd, TCSANOW, &line.found);
    (void)::ioctl(line.fd, TIOCNXCL);
}

HeldLines& heldLines() {
    static HeldLines* held = [] {
        auto* h = new HeldLines();  // used until the process ends
        process_end::addHook([h](const process_end::Ending&) {
            std::lock_guard lock(h->mutex);
            for (const HeldLine& line : h->lines) leaveAsFound(line);
        });
        return h;
    }();
    return *held;
}

// Sets the exclusive mode and keeps the line, with the settings it was found
// with, in the list. EBUSY when the mode is already set: another descriptor
// holds the device exclusively, whatever name it was opened by. (A kernel
// that cannot tell, before 3.8, leaves this check to the open's own EBUSY.)
int takeLine(int fd, const termios& found) {
    HeldLines& held = heldLines();
    std::lock_guard lock(held.mutex);
    int taken = 0;
    if (::ioctl(fd, TIOCGEXCL, &taken) == 0 && taken != 0) return EBUSY;
    if (::ioctl(fd, TIOCEXCL) != 0) return errno;
    held.lines.push_back({fd, found});
    return 0;
}

// Leaves a line about to be closed as it was found.
void releaseLine(int fd) {
    HeldLines& held = heldLines();
    std::lock_guard lock(held.mutex);
    auto it = std::find_if(held.lines.begin(), held.lines.end(), [fd](const HeldLine& l) { return l.fd == fd; });
    if (it == held.lines.end()) return;
    leaveAsFound(*it);
    held.lines.erase(it);
}

}  // namespace

Result<SerialPort*> SerialPort::open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {nullptr, openError(path, errno)};
    auto fail = [fd](Err err) -> Result<SerialPort*> {
        releaseLine(fd);
        ::close(fd);
        return {nullptr, std::move(err)};
    };
    // Only a terminal device is a serial line: a regular file, a FIFO or
    // /dev/null would take the frames without a word.
    struct stat st {};
    termios tio{};
    if (::fstat(fd, &st) != 0) return fail(error(errnoText(errno)));
    if (!S_ISCHR(st.st_mode) || ::tcgetattr(fd, &tio) != 0) return fail(error(path + " is not a serial device"));
    // One process per device: the lock on the node, then the device's
    // exclusive mode (see the header).
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        return fail(e == EWOULDBLOCK ? openError(path, EBUSY) : error("lock " + path + ": " + errnoText(e)));
    }
    if (int e = takeLine(fd, tio); e != 0) return fail(openError(path, e));
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS | CSIZE);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, B115200);
    ::cfsetospeed(&tio, B115200);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) return fail(error(errnoText(errno)));
    int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int closeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0 || closeFd < 0) {
        int e = errno;
        if (wakeFd >= 0) ::close(wakeFd);
        if (closeFd >= 0) ::close(closeFd);
        return fail(error(errnoText(e)));
    }
    return {new SerialPort(path, fd, wakeFd, closeFd), {}};
}

SerialPort::~SerialPort() {
    (void)close();
    ::close(wakeFd_);
    ::close(closeFd_);
}

ReadOutcome SerialPort::read(std::uint8_t* buf, std::size_t cap, std::optional<std::chrono::milliseconds> bound) {
    std::shared_lock lock(lifetime_);
    if (closed_) return {0, ReadStatus::Closed, error(kPortClosedText)};
    const auto deadline = bound ? std::chrono::steady_clock::now() + *bound : std::chrono::steady_clock::time_point{};
    for (;;) {
        pollfd fds[3] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}, {closeFd_, POLLIN, 0}};
        int timeoutMs = -1;
        if (bound) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            timeoutMs = static_cast<int>(std::max<long long>(0, left.count()));
        }
        int r = ::poll(fds, 3, timeoutMs);
        if (r < 0) {
            if (errno == EINTR) continue;
            return {0, ReadStatus::Failed, error(errnoText(errno))};
        }
        if (fds[2].revents) return {0, ReadStatus::Closed, error(kPortClosedText)};
        if (fds[1].revents) {
            std::uint64_t v;
            (void)!::read(wakeFd_, &v, sizeof v);
            return {0, ReadStatus::Woken, {}};
        }
        if (r == 0) return {0, ReadStatus::TimedOut, {}};
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::read(fd_, buf, cap);
            if (n > 0) return {static_cast<std::size_t>(n), ReadStatus::Data, {}};
            if (n == 0) return {0, ReadStatus::Eof, {}};
            if (errno == EAGAIN || errno == EINTR) continue;
            if (errno == EIO) return {0, ReadStatus::Eof, {}};  // the other end of the line went away
            return {0, ReadStatus::Failed, error(errnoText(errno))};
        }
    }
}

Result<std::size_t> SerialPort::write(const std::uint8_t* data, std::size_t len) {
    std::shared_lock lock(lifetime_);
    if (closed_) return {0, error(kPortClosedText)};
    std::size_t done = 0;
    // The port is non-blocking so that poll-based reads can be woken; a write
    // waits for room instead of returning a short count.
    while (done < len) {
        ssize_t n = ::write(fd_, data + done, len - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd fds[2] = {{fd_, POLLOUT, 0}, {closeFd_, POLLIN, 0}};
            int r;
            do {
                r = ::poll(fds, 2, kWriteStallMs);
            } while (r < 0 && errno == EINTR);
            if (fds[1].revents) return {done, error(kPortClosedText)};
            if (r == 0) return {done, error("serial port write stalled for 10 s")};
            continue;
        }
        return {done, error(n < 0 ? errnoText(errno) : std::string("short write"))};
    }
    return {done, {}};
}

Err SerialPort::close() {
    {
        std::uint64_t one = 1;
        (void)!::write(closeFd_, &one, sizeof one);  // ends reads in progress
    }
    std::unique_lock lock(lifetime_);
    if (closed_) return {};
    closed_ = true;
    releaseLine(fd_);
    if (::close(fd_) != 0) return error(errnoText(errno));
    return {};
}

void SerialPort::wake() {
    std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
}

}  // namespace mp::ncp
