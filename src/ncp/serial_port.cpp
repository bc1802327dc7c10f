/*
 * Opens the co-processor's serial line in raw 115200 8N1 mode with exclusive access, plus two
 * eventfds, and serves reads and writes over it. A read polls the line together with the wake and
 * close eventfds, so wake() or close() from another thread ends a blocked read with its own
 * status. The lifetime_ lock is held shared by read and write while they use fd_ and exclusively
 * by close. Because close signals closeFd_ before taking that lock, blocked readers leave poll and
 * release it first. A write loops on the non-blocking descriptor until every byte is out, waiting
 * for room between attempts.
 */
#include "ncp/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace mp::ncp {
namespace {

// Lowercases the first letter of the strerror text so it reads well after a prefix, e.g. "No such
// file or directory" becomes "no such file or directory".
std::string lowerErrno(int e) {
    std::string s = std::strerror(e);
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

// EBUSY is what a second open returns once another holder has set TIOCEXCL, hence the fixed "busy"
// text.
Err openError(const std::string& path, int e) {
    if (e == EBUSY) return error("Serial port busy");
    if (e == EACCES) return error("Permission denied");
    return error("open " + path + ": " + lowerErrno(e));
}

}  // namespace

Result<SerialPort*> SerialPort::open(const std::string& path) {
    // O_NONBLOCK keeps every read and write from blocking outside poll; O_NOCTTY keeps the line
    // from becoming the process's controlling terminal.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {nullptr, openError(path, errno)};
    // Exclusive use: a second open of the line fails with EBUSY.
    if (::ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY) {
        // errno is saved before ::close, which may overwrite it.
        int e = errno;
        ::close(fd);
        return {nullptr, openError(path, e)};
    }
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        int e = errno;
        ::close(fd);
        return {nullptr, error(lowerErrno(e))};
    }
    ::cfmakeraw(&tio);
    // Clears two stop bits, parity, RTS/CTS and the size bits, then sets 8 data bits, ignores
    // modem lines (CLOCAL) and enables the receiver.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS | CSIZE);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    // Software flow control is off so that XON/XOFF byte values pass through as frame data.
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // A read is satisfied by one byte with no inter-byte timer; the waiting itself is done by
    // poll.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, B115200);
    ::cfsetospeed(&tio, B115200);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        int e = errno;
        ::close(fd);
        return {nullptr, error(lowerErrno(e))};
    }
    int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int closeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Either eventfd may have failed; only the ones that were opened are closed.
    if (wakeFd < 0 || closeFd < 0) {
        int e = errno;
        ::close(fd);
        if (wakeFd >= 0) ::close(wakeFd);
        if (closeFd >= 0) ::close(closeFd);
        return {nullptr, error(lowerErrno(e))};
    }
    // The raw pointer goes to the caller, who must delete it.
    return {new SerialPort(fd, wakeFd, closeFd), {}};
}

// close() is a no-op after the first call; the eventfds are closed only after it, because close()
// writes to closeFd_.
SerialPort::~SerialPort() {
    (void)close();
    ::close(wakeFd_);
    ::close(closeFd_);
}

ReadOutcome SerialPort::read(std::uint8_t* buf, std::size_t cap, std::optional<std::chrono::milliseconds> bound) {
    std::shared_lock lock(lifetime_);
    if (closed_) return {0, ReadStatus::Closed, error(kPortClosedText)};
    // The deadline is fixed once, so retries after EINTR or EAGAIN do not stretch the bound.
    const auto deadline = bound ? std::chrono::steady_clock::now() + *bound : std::chrono::steady_clock::time_point{};
    for (;;) {
        pollfd fds[3] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}, {closeFd_, POLLIN, 0}};
        int timeoutMs = -1;
        if (bound) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // A passed deadline gives a negative count, clamped to 0 so poll only checks
            // readiness, e.g. 3 ms late gives -3, then 0, then TimedOut if nothing is ready.
            timeoutMs = static_cast<int>(std::max<long long>(0, left.count()));
        }
        int r = ::poll(fds, 3, timeoutMs);
        if (r < 0) {
            if (errno == EINTR) continue;
            return {0, ReadStatus::Failed, error(lowerErrno(errno))};
        }
        // Close is checked before wake and data, so a closed port wins even when bytes are
        // waiting.
        if (fds[2].revents) return {0, ReadStatus::Closed, error(kPortClosedText)};
        // Reading the counter resets it, so several wake() calls before one read produce a single
        // Woken.
        if (fds[1].revents) {
            std::uint64_t v;
            (void)!::read(wakeFd_, &v, sizeof v);
            return {0, ReadStatus::Woken, {}};
        }
        // A zero result can only come from a bounded poll.
        if (r == 0) return {0, ReadStatus::TimedOut, {}};
        // POLLHUP and POLLERR are passed to ::read so that its result decides between Eof and
        // Failed.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::read(fd_, buf, cap);
            if (n > 0) return {static_cast<std::size_t>(n), ReadStatus::Data, {}};
            if (n == 0) return {0, ReadStatus::Eof, {}};
            // Spurious readiness or a signal sends the loop back to poll.
            if (errno == EAGAIN || errno == EINTR) continue;
            if (errno == EIO) return {0, ReadStatus::Eof, {}};  // the other end of the line went away
            return {0, ReadStatus::Failed, error(lowerErrno(errno))};
        }
    }
}

Result<std::size_t> SerialPort::write(const std::uint8_t* data, std::size_t len) {
    std::shared_lock lock(lifetime_);
    if (closed_) return {0, error(kPortClosedText)};
    // On every error path, done reports how many bytes already went out.
    std::size_t done = 0;
    // The port is non-blocking so that poll-based reads can be woken; a write
    // waits for room instead of returning a short count.
    while (done < len) {
        ssize_t n = ::write(fd_, data + done, len - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        // Waits up to one second for room or for close; the poll result is ignored and the write
        // is simply tried again.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd_, POLLOUT, 0};
            pollfd c{closeFd_, POLLIN, 0};
            pollfd fds[2] = {p, c};
            (void)::poll(fds, 2, 1000);
            // A close during a write returns the partial count with the closed error.
            if (fds[1].revents) return {done, error(kPortClosedText)};
            continue;
        }
        // A zero return with bytes left is reported as "short write".
        return {done, error(n < 0 ? lowerErrno(errno) : std::string("short write"))};
    }
    return {done, {}};
}

Err SerialPort::close() {
    {
        // The signal comes before the exclusive lock: readers blocked in poll hold the shared
        // lock, and without it unique_lock would wait for them forever.
        std::uint64_t one = 1;
        (void)!::write(closeFd_, &one, sizeof one);  // ends reads in progress
    }
    std::unique_lock lock(lifetime_);
    // A second close returns no error and does not close fd_ again.
    if (closed_) return {};
    closed_ = true;
    // closed_ stays true even when ::close fails, so the port counts as closed either way.
    if (::close(fd_) != 0) return error(lowerErrno(errno));
    return {};
}

// The eventfd counter accumulates, so a wake() with no read in progress makes the next read return
// Woken.
void SerialPort::wake() {
    std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
}

}  // namespace mp::ncp
