// The chip's own time while it works. The chip model never sleeps: a pause
// (an answer's delay, a slow flash write, the gaps of a split frame) moves
// this time on, and whatever the chip sends afterwards is stamped with it.
// Work that comes before the driver's clock has reached this time (bytes
// from the host, a timer) starts when the chip is done with what it is busy
// with, as on a real chip that is busy, so its answers queue up behind the
// earlier ones. A pause costs no real time on a virtual clock, and on the
// steady clock it delays the chip as a sleep would.
#pragma once

#include <algorithm>

#include "loop/clock.h"

namespace mp::chip {

class WorkTime {
public:
    // The chip takes up work at `now`, or when it is done with what it is
    // busy with, whichever is later.
    void startAt(loop::TimePoint now) { at_ = std::max(at_, now); }
    void pause(loop::Duration d) {
        if (d > loop::Duration::zero()) at_ += d;
    }
    loop::TimePoint at() const { return at_; }

private:
    loop::TimePoint at_{};
};

}  // namespace mp::chip
