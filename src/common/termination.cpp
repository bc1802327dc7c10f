#include "common/termination.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/process_end.h"

namespace mp::termination {
namespace {

struct State {
    std::mutex mutex;
    bool installed = false;  // guarded by mutex
    bool ignoring = false;   // guarded by mutex
    int holds = 0;           // guarded by mutex
    int pending = 0;         // a held request's signal, 0 if none; guarded by mutex
    std::string holder;      // what the last hold protects; guarded by mutex
};

State& state() {
    static State* s = new State();  // used until the process ends
    return *s;
}

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// The stop signals the process was not started with ignored: a signal
// ignored by whoever started it (nohup ignores SIGHUP; a shell ignores SIGINT
// and SIGQUIT for a background job) stays ignored. Blocked, such a signal
// would be queued and taken by sigwait all the same.
sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kStopSignals) {
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
        sigaddset(&set, sig);
    }
    return set;
}

void watch(sigset_t set) {
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        State& s = state();
        std::unique_lock lock(s.mutex);
        if (s.ignoring) continue;
        if (s.holds == 0) {
            lock.unlock();
            endBySignal(sig);
        }
        // The first request is the one honoured, the one its warning named:
        // a later one (a Ctrl-C after the supervisor's SIGTERM) changes
        // neither the signal the process ends by nor what was announced.
        if (s.pending != 0) {
            const int first = s.pending;
            lock.unlock();
            log::ncp().debug("Stop requested again, the first request is the one honoured",
                             {log::f("signal", signalName(sig)), log::f("honoured", signalName(first))});
            continue;
        }
        s.pending = sig;
        const std::string holder = s.holder;
        lock.unlock();
        log::ncp().warn("Stop requested, held until the " + holder + " has ended", {log::f("signal", signalName(sig))});
    }
}

}  // namespace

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

void install() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.installed) return;
    s.installed = true;
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // inherited by every thread started later
    std::thread(watch, set).detach();           // blocks in sigwait; ends with the process
}

void ignoreFromNow() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.ignoring = true;
    s.pending = 0;
    if (s.installed) return;
    // Without the watcher: the signals are simply ignored from now on.
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    for (int sig : kStopSignals) sigaction(sig, &sa, nullptr);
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
