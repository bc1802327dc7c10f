// meshprobe-emu: plays the network co-processor on a pseudo-terminal so that
// meshprobe and its tests can run without the hardware. See docs/emulator.md.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "chip/chip.h"
#include "chip/network_sim.h"
#include "loop/clock.h"
#include "options.h"
#include "pty_line.h"
#include "receiver.h"
#include "trace.h"

namespace {

volatile sig_atomic_t gStop = 0;

void onSignal(int) { gStop = 1; }

bool writePathFile(const std::string& file, const std::string& path) {
    // Written beside the target and renamed, so a reader never sees half a path.
    const std::string tmp = file + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return false;
    bool ok = std::fprintf(f, "%s\n", path.c_str()) > 0;
    ok = (std::fclose(f) == 0) && ok;
    return ok && std::rename(tmp.c_str(), file.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace mp::emu;
    ParseOutcome parsed = parseOptions(argc, argv);
    if (parsed.help) {
        std::fputs(usageText(), stdout);
        return 0;
    }
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "meshprobe-emu: %s\n\n%s", parsed.error.c_str(), usageText());
        return 2;
    }
    const EmuOptions& options = parsed.options;
    const pid_t parent = ::getppid();

    // A scenario that cannot be read is a bad command line: nothing starts.
    std::shared_ptr<mp::chip::SimNetwork> network;
    if (!options.networkFile.empty()) {
        auto loaded = mp::chip::loadNetwork(options.networkFile);
        if (loaded.err) {
            std::fprintf(stderr, "meshprobe-emu: --network %s\n", loaded.err.text().c_str());
            return 2;
        }
        network = std::make_shared<mp::chip::SimNetwork>(std::move(loaded.value));
    }

    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        std::perror("meshprobe-emu: pseudo-terminal");
        return 1;
    }
    const char* name = ::ptsname(master);
    if (!name) {
        std::perror("meshprobe-emu: ptsname");
        return 1;
    }
    const std::string path = name;
    // The emulator keeps the slave open itself: the line stays up while the
    // host closes and reopens it, and the master never reports a hang-up.
    int slave = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        std::perror("meshprobe-emu: open slave");
        return 1;
    }
    termios tio{};
    if (::tcgetattr(slave, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::cfsetispeed(&tio, B115200);
        ::cfsetospeed(&tio, B115200);
        (void)::tcsetattr(slave, TCSANOW, &tio);
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

    // SIGTERM/SIGINT are only delivered inside ppoll, which then returns EINTR.
    sigset_t blocked, waitMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigprocmask(SIG_BLOCK, &blocked, &waitMask);
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGINT);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    FileTrace trace(options.trace, options.verbose);
    PtyLine line(master);
    std::unique_ptr<ExternalReceiver> receiver;
    if (!options.receiver.empty())
        receiver = std::make_unique<ExternalReceiver>(options.receiver, trace, options.verbose);
    mp::chip::Chip chip(options.chip, options.faults, line, trace, receiver.get());
    if (network) mp::chip::installNetwork(chip, network);
    const mp::loop::SteadyClock clock;
    // Once an update was acknowledged, with --exit-after-update.
    auto finished = [&] { return options.exitAfterUpdate && chip.updates() > 0; };
    trace.event("started " + path);

    if (options.pathFile.empty()) {
        std::printf("%s\n", path.c_str());
        std::fflush(stdout);
    } else if (!writePathFile(options.pathFile, path)) {
        std::perror("meshprobe-emu: path file");
        return 1;
    }

    std::uint8_t buf[512];
    while (!gStop && !finished()) {
        timespec timeout{};
        timespec* timeoutPtr = nullptr;
        if (auto due = chip.deadline()) {
            auto left = *due - clock.now();
            if (left.count() < 0) left = mp::loop::Duration::zero();
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
            timeout.tv_nsec = static_cast<long>(ns % 1000000000);
            timeoutPtr = &timeout;
        }
        const int receiverFd = receiver ? receiver->fd() : -1;
        const int receiverExitFd = receiver ? receiver->exitFd() : -1;
        pollfd fds[3] = {{master, POLLIN, 0}, {receiverFd, POLLIN, 0}, {receiverExitFd, POLLIN, 0}};
        const nfds_t count = 3;  // descriptors of -1 are left out by ppoll
        int r = ::ppoll(fds, count, timeoutPtr, &waitMask);
        if (r < 0 && errno != EINTR) {
            std::perror("meshprobe-emu: ppoll");
            return 1;
        }
        if (r > 0 && (fds[1].revents || fds[2].revents)) chip.onReceiverReadable(clock.now());
        const pollfd& p = fds[0];
        if (r > 0 && (p.revents & POLLIN)) {
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0) chip.onBytes(buf, static_cast<std::size_t>(n), clock.now());
        } else if (r > 0 && (p.revents & (POLLHUP | POLLERR))) {
            // Cannot happen while the slave is held open; never spin on it.
            timespec pause{0, 20 * 1000 * 1000};
            ::ppoll(nullptr, 0, &pause, &waitMask);
        }
        chip.tick(clock.now());
    }
    trace.event(finished() ? "exit updated" : "exit signal");
    ::close(slave);
    ::close(master);
    if (!options.orphanDir.empty() && ::getppid() != parent) {
        std::error_code ec;
        std::filesystem::remove_all(options.orphanDir, ec);
    }
    return 0;
}
