/*
 * PtyLine hands every write to writeOrDrop, which loops over partial writes until all bytes are
 * out or it gives up.
 */
#include "pty_line.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace mp::emu {

std::size_t PtyLine::write(const std::uint8_t* data, std::size_t len) { return writeOrDrop(fd_, data, len); }

std::size_t writeOrDrop(int fd, const std::uint8_t* data, std::size_t len) {
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = ::write(fd, data + done, len - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Each full buffer gets up to 1000 ms to drain, and any progress restarts the wait. For
        // 600 bytes with 512 taken and then no room for 1 s, it returns 88.
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 1000) > 0) continue;
        }
        break;
    }
    return len - done;
}

}  // namespace mp::emu
