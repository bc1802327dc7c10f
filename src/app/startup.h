// The program's entry: the command line, logging, and the start-up sequence
// on the process's one event loop, on the clock and descriptors it is given
// (main gives the steady clock and the system's descriptors; a simulation
// gives its own), to the process's end.
#pragma once

#include "app/settings.h"
#include "loop/clock.h"
#include "loop/descriptors.h"

namespace mp::app {

// Returns only for a bad command line or a request for help (status 2, the
// message on standard error). Every other run ends the process itself: exit
// 0 once the adapter is acquired, 1 with a fatal line, or by the stop
// signal it honours.
int run(int argc, char** argv, loop::Clock& clock, loop::Descriptors& descriptors, const Settings& settings = {});

}  // namespace mp::app
