// The keep-alive decisions of one connection, fed with timestamps: when a
// PINGREQ is due and when an unanswered one gives the connection up. No
// clock of its own and no input or output, so tests drive it with any time.
//
// The rules: a PINGREQ goes out `lead` before a keep-alive period has
// passed since the older of the last packet sent and the last packet
// received (so a connection that only sends, or only receives, is still
// checked), unless one is already unanswered. MQTT asks the client to send
// something within each period; going out ahead of its end keeps a late
// wake-up from making the client the one that breaks the rule (the broker
// itself waits one and a half periods). The connection is given up
// pingTimeout after the PINGREQ the session sent itself, if no PINGRESP came.
//
// Owner: the session (session.h).
#pragma once

#include <chrono>
#include <optional>

#include "loop/clock.h"

namespace mp::mqtt {

class KeepAlive {
public:
    using TimePoint = loop::TimePoint;
    enum class Due { Nothing, Ping, PingTimedOut };

    // A keep-alive of zero sends no PINGREQ at all. The lead is at most
    // half the period.
    KeepAlive(std::chrono::milliseconds keepAlive, std::chrono::milliseconds pingTimeout,
              std::chrono::milliseconds lead = std::chrono::seconds(1));

    // A new connection: everything counts from now.
    void connected(TimePoint now);
    void sent(TimePoint now) { lastSent_ = now; }
    void received(TimePoint now) { lastReceived_ = now; }
    void pingSent(TimePoint now);
    void pingAnswered(TimePoint now);

    Due due(TimePoint now) const;
    // When due() next changes from Nothing; loop::kNever for never.
    TimePoint next() const;
    bool pingOutstanding() const { return pingSent_.has_value(); }

private:
    const std::chrono::milliseconds keepAlive_;
    const std::chrono::milliseconds pingTimeout_;
    const std::chrono::milliseconds lead_;
    TimePoint lastSent_{}, lastReceived_{};
    std::optional<TimePoint> pingSent_;
};

}  // namespace mp::mqtt
