#include "mqtt/keep_alive.h"

#include <algorithm>

namespace mp::mqtt {

void KeepAlive::connected(time_point now) {
    lastSent_ = lastReceived_ = now;
    pingSent_.reset();
}

void KeepAlive::pingSent(time_point now) {
    lastSent_ = now;
    pingSent_ = now;
}

void KeepAlive::pingAnswered(time_point now) {
    lastReceived_ = now;
    pingSent_.reset();
}

KeepAlive::time_point KeepAlive::next() const {
    if (pingSent_) return *pingSent_ + pingTimeout_;
    if (keepAlive_.count() <= 0) return time_point::max();
    return std::min(lastSent_, lastReceived_) + keepAlive_;
}

KeepAlive::Due KeepAlive::due(time_point now) const {
    if (now < next()) return Due::Nothing;
    return pingSent_ ? Due::PingTimedOut : Due::Ping;
}

}  // namespace mp::mqtt
