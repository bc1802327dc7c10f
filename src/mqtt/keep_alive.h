// The keep-alive decisions of one connection, fed with timestamps: when a
// PINGREQ is due and when an unanswered one gives the connection up. No
// clock of its own and no input or output, so tests drive it with any time.
//
// The rules: a PINGREQ goes out a keep-alive period after the older of the
// last packet sent and the last packet received (so a connection that only
// sends, or only receives, is still checked), unless one is already
// unanswered; the connection is given up pingTimeout after the PINGREQ the
// session sent itself, if no PINGRESP came.
//
// Threads: one owner (the session's network thread).
#pragma once

#include <chrono>
#include <optional>

#include "common/clock.h"

namespace mp::mqtt {

class KeepAlive {
public:
    using time_point = Clock::time_point;
    enum class Due { Nothing, Ping, PingTimedOut };

    // A keep-alive of zero sends no PINGREQ at all.
    KeepAlive(std::chrono::milliseconds keepAlive, std::chrono::milliseconds pingTimeout)
        : keepAlive_(keepAlive), pingTimeout_(pingTimeout) {}

    // A new connection: everything counts from now.
    void connected(time_point now);
    void sent(time_point now) { lastSent_ = now; }
    void received(time_point now) { lastReceived_ = now; }
    void pingSent(time_point now);
    void pingAnswered(time_point now);

    Due due(time_point now) const;
    // When due() next changes from Nothing; time_point::max() for never.
    time_point next() const;
    bool pingOutstanding() const { return pingSent_.has_value(); }

private:
    const std::chrono::milliseconds keepAlive_;
    const std::chrono::milliseconds pingTimeout_;
    time_point lastSent_{}, lastReceived_{};
    std::optional<time_point> pingSent_;
};

}  // namespace mp::mqtt
