/*
 * Tracks send, receive and ping times for one connection. next() gives the deadline of the next
 * keep-alive step; due() turns it into Ping or PingTimedOut.
 */
#include "mqtt/keep_alive.h"

#include <algorithm>

namespace mp::mqtt {

KeepAlive::KeepAlive(std::chrono::milliseconds keepAlive, std::chrono::milliseconds pingTimeout,
                     std::chrono::milliseconds lead)
    : keepAlive_(keepAlive), pingTimeout_(pingTimeout), lead_(std::clamp(lead, decltype(lead){0}, keepAlive / 2)) {}

void KeepAlive::connected(TimePoint now) {
    lastSent_ = lastReceived_ = now;
    pingSent_.reset();
}

void KeepAlive::pingSent(TimePoint now) {
    lastSent_ = now;
    pingSent_ = now;
}

void KeepAlive::pingAnswered(TimePoint now) {
    lastReceived_ = now;
    pingSent_.reset();
}

KeepAlive::TimePoint KeepAlive::next() const {
    // While a PINGREQ is unanswered, only its timeout counts.
    if (pingSent_) return *pingSent_ + pingTimeout_;
    if (keepAlive_.count() <= 0) return loop::kNever;
    // Example: keep-alive 30 s, lead 1 s, last sent at 10 s, last received at 5 s gives 5 + 30 − 1
    // = 34 s.
    return std::min(lastSent_, lastReceived_) + keepAlive_ - lead_;
}

KeepAlive::Due KeepAlive::due(TimePoint now) const {
    if (now < next()) return Due::Nothing;
    return pingSent_ ? Due::PingTimedOut : Due::Ping;
}

}  // namespace mp::mqtt
