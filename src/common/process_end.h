// How the process ends on its own terms, and what runs right before.
//
// The agent never unwinds: it ends with _exit after a fatal line (status 1)
// or after the start-up (status 0), or by a stop signal it honours. A few
// things must still happen at that moment: the serial line is left as it
// was found (its settings restored, its exclusive mode cleared: both belong
// to the device and would outlive the process), the supervisor is told how
// the run ended. They register a hook here at
// start-up.
//
// The first thread that ends the process runs the hooks, once, in the order
// they were added; a thread that tries to end the process meanwhile waits
// until it has ended. A hook runs with the logger's lock held (a fatal line
// is the process's last line): it must not log, and it must not end the
// process itself.
#pragma once

#include <functional>
#include <string_view>

namespace mp::process_end {

struct Ending {
    int status = 0;        // the exit status, or 128 + the signal that ends it
    std::string_view why;  // a fatal line's message and error, a signal's name; empty for status 0
};

using Hook = std::function<void(const Ending&)>;

void addHook(Hook hook);

// Runs the hooks for the ending; the caller then ends the process (a fatal
// line's _exit, a signal's default action). Never returns to a second caller.
void runHooks(const Ending& ending);

// Flushes standard output and error, runs the hooks and ends the process
// with _exit(status).
[[noreturn]] void exitNow(int status, std::string_view why = {});

}  // namespace mp::process_end
