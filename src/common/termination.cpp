#include "common/termination.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "common/log.h"
#include "common/process_end.h"

namespace mp::termination {
namespace {

struct State {
    std::mutex mutex;
    bool ignoring = false;  // guarded by mutex
    int holds = 0;          // guarded by mutex
    int pending = 0;        // a held request's signal, 0 if none; guarded by mutex
    std::string holder;     // what the last hold protects; guarded by mutex
};

State& state() {
    static State* s = new State();  // used until the process ends
    return *s;
}

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// One stop request, as the policy in the header says. Does not return when
// it ends the process.
void take(int sig) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    if (s.ignoring) return;
    if (s.holds == 0) {
        lock.unlock();
        endBySignal(sig);
    }
    // The first request is the one honoured, the one its warning named: a
    // later one (a Ctrl-C after the supervisor's SIGTERM) changes neither the
    // signal the process ends by nor what was announced.
    if (s.pending != 0) {
        const int first = s.pending;
        lock.unlock();
        log::ncp().debug("Stop requested again, the first request is the one honoured",
                         {log::f("signal", signalName(sig)), log::f("honoured", signalName(first))});
        return;
    }
    s.pending = sig;
    const std::string holder = s.holder;
    lock.unlock();
    log::ncp().warn("Stop requested, held until the " + holder + " has ended", {log::f("signal", signalName(sig))});
}

}  // namespace

namespace detail {

// The signal descriptor, closed when the watch ends (a test's loop ends it).
// Outside the anonymous namespace: the coroutine's frame holds one.
class SignalDescriptor {
public:
    SignalDescriptor(loop::Descriptors& fds, const sigset_t& signals) : fds_(fds), fd_(fds.signalfd(signals)) {}
    ~SignalDescriptor() {
        if (fd_ >= 0) fds_.close(fd_);
    }
    SignalDescriptor(const SignalDescriptor&) = delete;
    SignalDescriptor& operator=(const SignalDescriptor&) = delete;
    int fd() const { return fd_; }

private:
    loop::Descriptors& fds_;
    int fd_;
};

}  // namespace detail

sigset_t blockStopSignals() {
    // A signal ignored by whoever started the process (nohup ignores SIGHUP;
    // a shell ignores SIGINT and SIGQUIT for a background job) stays ignored:
    // blocked, it would be queued and taken all the same.
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kStopSignals) {
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
        sigaddset(&set, sig);
    }
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

loop::Task<void> watch(loop::Loop& loop, sigset_t signals) {
    loop::Descriptors& fds = loop.descriptors();
    const detail::SignalDescriptor descriptor(fds, signals);
    for (;;) {
        if (descriptor.fd() < 0) break;
        const short events = co_await loop.ready(descriptor.fd(), POLLIN);
        if (events & POLLNVAL) break;
        // One request at a time, in the order they came: taking one may end
        // the process.
        for (;;) {
            signalfd_siginfo info{};
            const ssize_t n = fds.read(descriptor.fd(), &info, sizeof info);
            if (n < 0 && errno == EINTR) continue;
            if (n != static_cast<ssize_t>(sizeof info)) break;
            take(static_cast<int>(info.ssi_signo));
        }
    }
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

const char* signalName(int sig) {
    switch (sig) {
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        case SIGQUIT:
            return "SIGQUIT";
        default:
            return "SIGTERM";
    }
}

void endBySignal(int sig) {
    std::fflush(stdout);
    std::fflush(stderr);
    process_end::runHooks({128 + sig, signalName(sig)});
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);  // not reached
}

void ignoreFromNow() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.ignoring = true;
    s.pending = 0;
}

Hold::Hold(std::string what) : what_(std::move(what)) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    ++s.holds;
    s.holder = what_;
}

void Hold::end() {
    if (!active_) return;
    active_ = false;
    State& s = state();
    std::unique_lock lock(s.mutex);
    if (--s.holds > 0 || s.pending == 0 || s.ignoring) return;
    const int sig = s.pending;
    lock.unlock();
    log::ncp().warn("Honouring the stop request held during the " + what_, {log::f("signal", signalName(sig))});
    endBySignal(sig);
}

}  // namespace mp::termination
