#include "common/standard_fds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/errno_text.h"

namespace mp {

Err openStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is taken, and every number below fd is open
        // by now: the open gives fd itself. Not close-on-exec, as a standard
        // descriptor should be.
        const int got = ::open("/dev/null", O_RDWR | O_NOCTTY);
        if (got < 0) return error("cannot open /dev/null: " + errnoText(errno));
        if (got != fd) {
            const bool moved = ::dup2(got, fd) == fd;
            const int e = errno;
            ::close(got);
            if (!moved) return error("cannot open /dev/null: " + errnoText(e));
        }
    }
    return {};
}

}  // namespace mp
