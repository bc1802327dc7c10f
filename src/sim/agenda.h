// What the simulated world will do, in the order of its moments: a byte that
// reaches the end of the line, a chip's timer, a broker's late answer, a
// signal. Events at the same moment run in the order they were added, so a
// run repeats exactly. An event that refers to something that may be gone
// by its moment holds a weak reference and checks it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "loop/clock.h"

namespace mp::sim {

class Agenda {
public:
    void at(loop::TimePoint when, std::function<void()> fn);
    // The moment of the next event; kNever when none is left.
    loop::TimePoint next() const { return events_.empty() ? loop::kNever : events_.front().when; }
    // Runs the next event if it is due by `now`; false when none is.
    bool runDue(loop::TimePoint now);
    bool empty() const { return events_.empty(); }
    std::size_t size() const { return events_.size(); }

private:
    struct Event {
        loop::TimePoint when;
        std::uint64_t order;
        std::function<void()> fn;
        bool operator>(const Event& o) const { return when != o.when ? when > o.when : order > o.order; }
    };
    std::vector<Event> events_;  // a heap, the next event in front
    std::uint64_t added_ = 0;
};

}  // namespace mp::sim
