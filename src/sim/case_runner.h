// One simulated case, run in a child process of its own: the child draws the
// scenario from the seed, builds its world (the kernel with the chip on its
// serial line, the firmware files, the broker, the supervisor, the signals
// at their moments) and runs the shipped start-up on it, on a virtual clock
// with the seed's choice of the order of ready tasks. The start-up ends the
// process as the program does (_exit with its status, or the stop signal it
// honours), so the parent sees the very ending a real run has; the child's
// standard output and error (the progress and log lines) are kept for the
// parent, as is the world's state at the end (end_state.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/settings.h"
#include "loop/clock.h"
#include "loop/descriptors.h"
#include "sim/end_state.h"
#include "sim/scenario.h"

namespace mp::sim {

// What the case runs: the program's entry, as app::run. It may return (a
// bad command line) or end the process itself.
using Program = std::function<int(int argc, char** argv, loop::Clock& clock, loop::Descriptors& descriptors,
                                  const app::Settings& settings)>;

struct CaseOptions {
    // Changes to the drawn scenario, made before the world is built (tests
    // choose a scenario this way).
    std::function<void(Scenario&)> adjust;
    // Every line of the trace, as the case runs, to this descriptor (-1: none).
    int traceFd = -1;
    // A child still running after this much real time is stopped (a loop
    // that never lets time pass); the case is then judged stuck.
    int realTimeLimitMs = 60000;
};

struct CaseRecord {
    Scenario scenario;
    int exitStatus = -1;  // when it exited
    int signal = 0;       // when a signal ended it
    bool stuck = false;   // stopped after the real-time limit
    EndState state;
    std::string out;                 // standard output
    std::string err;                 // standard error
    std::vector<std::string> trace;  // the trace's last lines
};

CaseRecord runCase(std::uint64_t seed, const Program& program, const CaseOptions& options = {});

// The virtual time a case may take: the sum of the waits the agent's parts
// allow for the faults its scenario drew.
loop::Duration caseBound(const Scenario& scenario);

// What the child exits with when the world hung (the kernel's stall).
inline constexpr int kHangStatus = 97;

}  // namespace mp::sim
