/*
 * Stamps with the clock last given to use(), held in an atomic pointer so any thread can read it;
 * null falls back to system_clock.
 */
#include "common/wall_time.h"

#include <atomic>

namespace mp::wall_time {
namespace {

std::atomic<const loop::Clock*> clockInUse{nullptr};

}  // namespace

loop::WallTime now() {
    const loop::Clock* clock = clockInUse.load();
    return clock ? clock->wallNow() : std::chrono::system_clock::now();
}

void use(const loop::Clock* clock) { clockInUse.store(clock); }

}  // namespace mp::wall_time
