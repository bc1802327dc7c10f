#include "receiver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "pty_line.h"

namespace mp::emu {

ExternalReceiver::ExternalReceiver(std::vector<std::string> argv, chip::Trace& trace, bool verbose)
    : argv_(std::move(argv)), trace_(trace), verbose_(verbose) {}

namespace {

// How long a receiver asked to stop (SIGTERM) may take before it is killed.
constexpr int kStopGraceMs = 2000;

}  // namespace

ExternalReceiver::~ExternalReceiver() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        stop();
    }
    for (int fd : {master_, exitFd_})
        if (fd >= 0) ::close(fd);
}

// Reaps the program, which has been asked to end: it gets kStopGraceMs to do
// so (its pidfd turns readable when it has), then it is killed. A program
// that ignores SIGTERM never holds up the emulator.
void ExternalReceiver::stop() {
    if (pid_ <= 0) return;
    bool ended = false;
    if (exitFd_ >= 0) {
        pollfd p{exitFd_, POLLIN, 0};
        int r;
        do {
            r = ::poll(&p, 1, kStopGraceMs);
        } while (r < 0 && errno == EINTR);
        ended = r > 0;
    }
    if (!ended) ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
    pid_ = -1;
}

bool ExternalReceiver::start() {
    outcome_ = Outcome::Running;
    int line[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, line) != 0) {
        trace_.event("receiver-failed socketpair");
        return false;
    }
    const int master = line[0];
    const int slave = line[1];

    std::vector<char*> args;
    for (auto& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(slave);
        ::close(master);
        trace_.event("receiver-failed fork");
        return false;
    }
    if (pid == 0) {
        ::setsid();
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the emulator
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        if (!verbose_) {
            int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) ::dup2(null, 2);
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(slave);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    master_ = master;
    pid_ = pid;
    exitFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (exitFd_ < 0) {
        trace_.event("receiver-failed pidfd");
        ::kill(pid, SIGKILL);
        finish();
        return false;
    }
    trace_.event("receiver-started " + argv_.front());
    return true;
}

void ExternalReceiver::feed(const std::uint8_t* data, std::size_t len) {
    if (master_ < 0) return;
    if (const std::size_t dropped = writeOrDrop(master_, data, len))
        trace_.event("receiver-dropped " + std::to_string(dropped));
}

void ExternalReceiver::relay(std::vector<std::uint8_t>& out) {
    std::uint8_t buf[512];
    while (master_ >= 0) {
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) {
            out.insert(out.end(), buf, buf + n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;  // nothing more for now
        ::close(master_);                      // the program closed its line: only its exit is left to see
        master_ = -1;
    }
}

std::vector<std::uint8_t> ExternalReceiver::collect() {
    std::vector<std::uint8_t> out;
    if (pid_ <= 0) return out;
    relay(out);
    int status = 0;
    const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
    if (reaped == 0) return out;                    // still running
    if (reaped < 0 && errno != ECHILD) return out;  // interrupted: the pidfd stays readable, asked again
    relay(out);                                     // what it wrote last
    // ECHILD: reaped by the system already (SIGCHLD ignored); its status is
    // lost, so the transfer counts as failed.
    const int code = reaped == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    outcome_ = code == 0 ? Outcome::Complete : Outcome::Failed;
    trace_.event("receiver-exit " + std::to_string(code));
    for (int* fd : {&master_, &exitFd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    return out;
}

void ExternalReceiver::finish() {
    stop();
    outcome_ = Outcome::Failed;
    for (int* fd : {&master_, &exitFd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

}  // namespace mp::emu
