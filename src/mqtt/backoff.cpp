/*
 * Each counted failure doubles the shortest pause, up to the longest; a connection that held
 * clears the count.
 */
#include "mqtt/backoff.h"

#include <algorithm>

namespace mp::mqtt {

std::chrono::milliseconds Backoff::connectionLost(loop::TimePoint since, loop::TimePoint now) {
    if (now - since >= stableAfter_) failures_ = 0;
    return nextPause();
}

std::chrono::milliseconds Backoff::attemptFailed() { return nextPause(); }

std::chrono::milliseconds Backoff::nextPause() {
    auto d = shortest_;
    // With two failures and a shortest pause of 1 s: 1 s, then 2 s, then 4 s.
    for (int i = 0; i < failures_ && d < longest_; ++i) d *= 2;
    d = std::min(d, longest_);
    if (d < longest_) ++failures_;
    return d;
}

}  // namespace mp::mqtt
