// Stop requests: SIGTERM and SIGINT (the ways a supervisor or a user asks
// the agent to stop), SIGHUP (the terminal went away) and SIGQUIT.
//
// The program blocks them first thing (blockStopSignals), and a task of its
// loop (watch) takes them from a signal descriptor made through the loop's
// descriptors, so a stop is one more thing the loop waits for:
// - normally a stop request ends the process at once, as an unhandled one
//   would;
// - while a Hold is in place (a firmware update is changing the chip) it is
//   logged at warning when it arrives and honoured when the last Hold ends,
//   so the chip is never left half-flashed by a stop. The first request is
//   the one honoured: the process ends by the signal its warning named,
//   whatever others come meanwhile (logged at debug);
// - a Hold that goes without end() (its owner failed and returns the error
//   that ends the process) stays in place until the process ends, so a held
//   stop never hides that failure: its fatal line and status 1 are what the
//   supervisor sees;
// - after ignoreFromNow() (the adapter is acquired and the process is about
//   to exit 0) requests are taken and dropped.
// Honouring a request ends the process by that signal, with its default
// action, after the process's last hooks (process_end.h). A signal the
// process was started with ignored (nohup) stays ignored.
//
// Without watch() (tests, tools) no request is ever taken, and a Hold does
// nothing.
//
// Threads: the loop's for watch(). A Hold may also be taken and ended on
// another thread (the state is locked).
#pragma once

#include <signal.h>

#include <string>

#include "loop/loop.h"

namespace mp::termination {

// Blocks, in the calling thread and every thread it starts later, the stop
// signals that the process was not started with ignored, and gives them:
// from now on they wait for watch(). Call first thing, before any thread
// starts.
sigset_t blockStopSignals();

// Takes the blocked stop `signals` as they come, for as long as it runs (the
// program's loop runs it until the process ends). Should the signal
// descriptor fail, the signals are unblocked again: a stop then ends the
// process at once, held or not, rather than never.
loop::Task<void> watch(loop::Loop& loop, sigset_t signals);

// Stop requests from now on are dropped.
void ignoreFromNow();

// "SIGTERM", "SIGINT", "SIGHUP" or "SIGQUIT".
const char* signalName(int sig);

// Ends the process by the signal's default action, as if it had never been
// caught: a shell sees 128 + the signal's number, and a shell script
// interrupted with Ctrl-C stops too. The process's last hooks run first (the
// serial line is left as it was found, the supervisor is told). The signal is
// unblocked in the calling thread only, so it is delivered there.
[[noreturn]] void endBySignal(int sig);

class Hold {
public:
    explicit Hold(std::string what);
    // Without end(), the hold stays until the process ends (see above).
    ~Hold() = default;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // Ends the hold; a request that came meanwhile is honoured now, once the
    // last hold has ended.
    void end();

private:
    std::string what_;
    bool active_ = true;
};

}  // namespace mp::termination
