// The one clock of the process. Every deadline and pause of the agent is a
// time on it, and only the event loop waits for it (loop.h).
//
// The program runs on the steady clock. Tests and the simulation run on a
// virtual clock: its time stands still while anything is ready to run and
// jumps to the next deadline when the loop would otherwise wait, so a test
// of a 90 s wait takes no real time and always sees the same moments.
//
// The clock also gives the wall-clock time that log lines and envelopes
// carry (not a wait: only a stamp), so that a simulated run stamps them
// with its own time too.
//
// Threads: the loop's. A VirtualClock is moved only by its loop or by the
// simulation that drives it.
#pragma once

#include <chrono>

namespace mp::loop {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// A deadline that never comes.
inline constexpr TimePoint kNever = TimePoint::max();

class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    virtual WallTime wallNow() const = 0;
};

class SteadyClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    WallTime wallNow() const override { return std::chrono::system_clock::now(); }
};

// Time that moves only when told to. It starts at a fixed point well away
// from zero (so deadlines computed backwards stay valid), and its wall time
// at a fixed date unless one is given, so that a run repeats to the byte.
class VirtualClock final : public Clock {
public:
    explicit VirtualClock(WallTime wallStart = WallTime(std::chrono::seconds(1'767'225'600)))  // 2026-01-01
        : wallStart_(wallStart) {}

    TimePoint now() const override { return now_; }
    WallTime wallNow() const override {
        return wallStart_ + std::chrono::duration_cast<WallTime::duration>(now_ - kStart);
    }

    // Moves time on to `t`; a time in the past is ignored (time never runs back).
    void advanceTo(TimePoint t) {
        if (t > now_) now_ = t;
    }
    void advance(Duration d) { advanceTo(now_ + d); }
    // Time since the clock was made.
    Duration elapsed() const { return now_ - kStart; }

    static constexpr TimePoint kStart = TimePoint(std::chrono::hours(24 * 365));

private:
    WallTime wallStart_;
    TimePoint now_ = kStart;
};

}  // namespace mp::loop
