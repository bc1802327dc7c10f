#include "support/forwarding_descriptors.h"

#include <fcntl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace mp::test {

TestSignals::TestSignals(loop::Descriptors& next) : ForwardingDescriptors(next) {
    int ends[2];
    // Non-blocking, as the kernel's signal descriptor is made: a reader
    // takes what is there and no more.
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
        std::perror("TestSignals: pipe2");
        std::abort();
    }
    read_ = ends[0];
    write_ = ends[1];
    sigemptyset(&mask_);
}

TestSignals::~TestSignals() {
    ::close(read_);
    ::close(write_);
}

int TestSignals::signalfd(const sigset_t& mask) {
    mask_ = mask;
    return ::fcntl(read_, F_DUPFD_CLOEXEC, 0);
}

void TestSignals::deliver(int sig) {
    signalfd_siginfo info{};
    info.ssi_signo = static_cast<std::uint32_t>(sig);
    if (::write(write_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
        std::perror("TestSignals: write");
        std::abort();
    }
}

}  // namespace mp::test
