// Stop requests: SIGTERM and SIGINT (the ways a supervisor or a user asks
// the agent to stop), SIGHUP (the terminal went away) and SIGQUIT.
//
// Until install() they do what they always do: end the process at once. After
// install() one watcher thread takes them (the process blocks them in every
// thread):
// - normally a stop request ends the process at once, as before;
// - while a Hold lives (a firmware update is changing the chip) it is logged
//   at warning when it arrives and honoured when the last Hold ends, so the
//   chip is never left half-flashed by a stop. The first request is the one
//   honoured: the process ends by the signal its warning named, whatever
//   others come meanwhile (logged at debug); a Hold's owner that fails
//   ends the process with its own fatal line (status 1) while the Hold is
//   still in place, so a held stop never hides that failure;
// - after ignoreFromNow() (the adapter is acquired and the process is about
//   to exit 0) requests are taken and dropped.
// Honouring a request ends the process by that signal, with its default
// action, as an unhandled one would. A signal the process was started with
// ignored (nohup) stays ignored.
//
// Without install() (tests, tools) a Hold does nothing.
#pragma once

#include <string>

namespace mp::termination {

// Call once, on the main thread, before any other thread is started.
void install();

// Stop requests from now on are dropped.
void ignoreFromNow();

// "SIGTERM", "SIGINT", "SIGHUP" or "SIGQUIT".
const char* signalName(int sig);

// Ends the process by the signal's default action, as if it had never been
// caught: a shell sees 128 + the signal's number, and a shell script
// interrupted with Ctrl-C stops too. The process's last hooks run first (the
// serial line is left as it was found). Call it on the thread that took
// the signal: only this thread unblocks it, so it is delivered here.
[[noreturn]] void endBySignal(int sig);

class Hold {
public:
    explicit Hold(std::string what);
    ~Hold() { end(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // Ends the hold early; a request that came meanwhile is honoured now.
    void end();

private:
    std::string what_;
    bool active_ = true;
};

}  // namespace mp::termination
