// What every part of a simulated world shares: the virtual clock, the one
// seeded generator, the agenda of what happens when, and the trace. The
// kernel (descriptors.h), the serial device with its chip, the broker and
// the scenario all hold the same World.
//
// Threads: one, the loop's. Nothing of the world runs on its own: it moves
// only when the kernel's poll() lets time pass.
#pragma once

#include <cstdint>

#include "loop/clock.h"
#include "sim/agenda.h"
#include "sim/journal.h"
#include "sim/random.h"

namespace mp::sim {

struct World {
    World(loop::VirtualClock& c, std::uint64_t seed) : clock(c), random(seed), journal(c) {}
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    loop::TimePoint now() const { return clock.now(); }

    loop::VirtualClock& clock;
    Random random;
    Agenda agenda;
    Journal journal;
};

}  // namespace mp::sim
