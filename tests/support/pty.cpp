/*
 * Opens a pseudo-terminal pair for the test to drive from the master side. The constructor sets
 * the slave to raw mode and makes the master nonblocking. On failure it records a text in error_
 * and leaves master_ at -1, which ok() checks. read() waits up to its bound for the first bytes
 * and returns one chunk; readExactly() calls read() repeatedly against one shared deadline.
 * closeMaster() can be called more than once, so the destructor may call it again after a test has
 * already done so.
 */
#include "support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace mp::test {

Pty::Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // If posix_openpt fails, master_ is already -1, so closeMaster() only resets it; any failure
    // here leaves ok() false.
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        error_ = std::string("posix_openpt: ") + std::strerror(errno);
        closeMaster();
        return;
    }
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) != 0) {
        error_ = std::string("ptsname: ") + std::strerror(errno);
        closeMaster();
        return;
    }
    slavePath_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) {
        error_ = std::string("open slave: ") + std::strerror(errno);
        closeMaster();
        return;
    }
    // cfmakeraw turns off echo, line editing and byte translation, so bytes pass unchanged in both
    // directions; the nonblocking master lets read and write return EAGAIN instead of hanging.
    termios tio{};
    ::tcgetattr(slave_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave_, TCSANOW, &tio);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

Pty::~Pty() {
    closeMaster();
    if (slave_ >= 0) ::close(slave_);
}

bool Pty::write(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size() && master_ >= 0) {
        ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // With no room for 2 s, or on a poll error, this gives false with part of the bytes
            // already written.
            pollfd p{master_, POLLOUT, 0};
            if (::poll(&p, 1, 2000) <= 0) return false;
        } else {
            return false;
        }
    }
    return done == bytes.size();
}

Pty::Bytes Pty::read(std::size_t max, std::chrono::milliseconds bound) {
    Bytes out;
    if (master_ < 0) return out;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{master_, POLLIN, 0};
        // Clamping at zero makes a deadline that has already passed poll once without waiting.
        int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (r < 0 && errno == EINTR) continue;
        // POLLHUP without POLLIN also ends here, with empty output.
        if (r <= 0 || !(p.revents & POLLIN)) return out;
        out.resize(max);
        ssize_t n = ::read(master_, out.data(), max);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            out.clear();
            continue;
        }
        // A read that returns 0, or fails with another error, gives empty output.
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }
}

Pty::Bytes Pty::readExactly(std::size_t n, std::chrono::milliseconds bound) {
    Bytes out;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (out.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // For example, a 500 ms bound whose first read takes 400 ms leaves only 100 ms for the
        // rest.
        if (left.count() <= 0) break;
        Bytes part = read(n - out.size(), left);
        if (part.empty()) break;
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

void Pty::drain() {
    // With a zero bound each read takes only what is already queued, so this ends as soon as the
    // master is empty.
    while (!read(4096, std::chrono::milliseconds(0)).empty()) {}
}

void Pty::closeMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
}

}  // namespace mp::test
