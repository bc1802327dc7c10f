// The pauses between reconnection attempts, fed with timestamps.
//
// The first pause after a loss is the shortest (1 s); each failure since
// the last connection that held doubles it, up to the longest (10 minutes).
// A connection counts as held when it stayed up stableAfter (a keep-alive
// period); one lost sooner is one more failure, so a broker that accepts
// and drops the client at once is tried after 1, 2, 4 ... s, and then every
// 10 minutes, not every second. (A broker that is simply down, refusing the
// TCP connection, is the session's own case: it is tried every second.)
//
// No clock of its own and no input or output. Owner: the session.
#pragma once

#include <chrono>

#include "loop/clock.h"

namespace mp::mqtt {

class Backoff {
public:
    Backoff(std::chrono::milliseconds shortest, std::chrono::milliseconds longest,
            std::chrono::milliseconds stableAfter)
        : shortest_(shortest), longest_(longest), stableAfter_(stableAfter) {}

    // The connection that came up at `since` is lost at `now`: the pause
    // before the first attempt.
    std::chrono::milliseconds connectionLost(loop::TimePoint since, loop::TimePoint now);
    // An attempt failed: the pause before the next one.
    std::chrono::milliseconds attemptFailed();
    // Back to the shortest pause.
    void reset() { failures_ = 0; }

private:
    std::chrono::milliseconds nextPause();

    const std::chrono::milliseconds shortest_, longest_, stableAfter_;
    int failures_ = 0;  // since the last connection that held; bounded: it stops growing at the longest pause
};

}  // namespace mp::mqtt
