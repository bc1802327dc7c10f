// The wall-clock time that log lines and envelopes carry: a stamp, never a
// wait (waits are the loop's, on its clock).
//
// The program points it at its loop's clock, so that a run on a simulated
// clock stamps its lines and messages with its own time, and the same run
// repeats to the byte; until then (tools, tests) it is the system's time.
//
// Threads: set by the program before the first stamp; read on any thread.
#pragma once

#include "loop/clock.h"

namespace mp::wall_time {

loop::WallTime now();

// The clock whose wallNow() stamps from now on; null: the system's time
// again. The clock must outlive its use.
void use(const loop::Clock* clock);

}  // namespace mp::wall_time
