// The trace of a simulated case: every moment of the world that matters
// (bytes on the serial line, the chip's events, the broker's packets, files,
// signals, the notify datagrams), one line each, stamped with the virtual
// time since the case began: "    12.345678 chip: block 3 ack".
//
// The last lines are kept (a failing case prints them); all of them go to a
// sink as well when one is set (--trace).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "loop/clock.h"

namespace mp::sim {

class Journal {
public:
    explicit Journal(const loop::VirtualClock& clock, std::size_t keep = 200) : clock_(clock), keep_(keep) {}

    void note(std::string_view who, std::string_view what);
    void streamTo(std::function<void(const std::string& line)> sink) { sink_ = std::move(sink); }

    // The last lines, oldest first.
    std::vector<std::string> last() const { return {lines_.begin(), lines_.end()}; }
    std::uint64_t count() const { return count_; }

private:
    const loop::VirtualClock& clock_;
    std::size_t keep_;
    std::deque<std::string> lines_;
    std::uint64_t count_ = 0;
    std::function<void(const std::string&)> sink_;
};

// Bytes as the trace shows them: "aa 00 20 00 36", cut after `max` bytes
// with the count of the rest ("... +120").
std::string hexBytes(const std::uint8_t* data, std::size_t len, std::size_t max = 48);

}  // namespace mp::sim
