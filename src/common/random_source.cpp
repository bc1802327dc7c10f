/*
 * Supplies random bytes from a source that can be replaced. use stores a function under a mutex;
 * fill copies it out under the lock and calls it, or systemSource when none is set. systemSource
 * tries getrandom without blocking, then /dev/urandom.
 */
#include "common/random_source.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace mp::random_source {
namespace {

struct InUse {
    std::mutex mutex;
    Source source;  // guarded by mutex; empty: the system's
};

InUse& inUse() {
    static InUse* s = new InUse();  // used until the process ends
    return *s;
}

bool readUrandom(std::uint8_t* buf, std::size_t len) {
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t got = 0;
    while (got < len) {
        const ssize_t n = ::read(fd, buf + got, len - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return got == len;
}

}  // namespace

bool systemSource(std::uint8_t* buf, std::size_t len) {
    std::size_t got = 0;
    while (got < len) {
        const ssize_t n = ::getrandom(buf + got, len - got, GRND_NONBLOCK);
        if (n < 0 && errno == EINTR) continue;
        // The fallback refills the whole buffer from the start, not just the missing part.
        if (n <= 0) return readUrandom(buf, len);
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool fill(std::uint8_t* buf, std::size_t len) {
    Source source;
    {
        std::lock_guard lock(inUse().mutex);
        // A copy, so the source runs without the lock held and a concurrent use cannot replace it
        // during the call.
        source = inUse().source;
    }
    return source ? source(buf, len) : systemSource(buf, len);
}

void use(Source source) {
    std::lock_guard lock(inUse().mutex);
    inUse().source = std::move(source);
}

}  // namespace mp::random_source
