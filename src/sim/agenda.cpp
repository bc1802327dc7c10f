#include "sim/agenda.h"

#include <algorithm>
#include <utility>

namespace mp::sim {

void Agenda::at(loop::TimePoint when, std::function<void()> fn) {
    events_.push_back(Event{when, added_++, std::move(fn)});
    std::push_heap(events_.begin(), events_.end(), std::greater<>());
}

bool Agenda::runDue(loop::TimePoint now) {
    if (events_.empty() || events_.front().when > now) return false;
    // Taken out before it runs: it may add events of its own.
    std::pop_heap(events_.begin(), events_.end(), std::greater<>());
    std::function<void()> fn = std::move(events_.back().fn);
    events_.pop_back();
    fn();
    return true;
}

}  // namespace mp::sim
