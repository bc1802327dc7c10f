/*
 * Builds the trace of a case: note stamps each line with the virtual clock's elapsed time, passes
 * it to the sink when one is set, and keeps only the newest keep_ lines, while count_ counts every
 * line ever noted. hexBytes renders byte buffers for those lines.
 */
#include "sim/journal.h"

#include <chrono>
#include <cstdio>

namespace mp::sim {

void Journal::note(std::string_view who, std::string_view what) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock_.elapsed()).count();
    char stamp[32];
    // Seconds padded to six places, then six digits of microseconds: 12'345'678 us gives "
    // 12.345678 ".
    std::snprintf(stamp, sizeof stamp, "%6lld.%06lld ", static_cast<long long>(us / 1'000'000),
                  static_cast<long long>(us % 1'000'000));
    std::string line = stamp;
    line += who;
    line += ": ";
    line += what;
    ++count_;
    if (sink_) sink_(line);
    // The sink sees each line before trimming, so it gets all of them even when keep_ is 0.
    lines_.push_back(std::move(line));
    while (lines_.size() > keep_) lines_.pop_front();
}

std::string hexBytes(const std::uint8_t* data, std::size_t len, std::size_t max) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    // Only the first max bytes are shown; the count of the rest follows.
    const std::size_t shown = len < max ? len : max;
    out.reserve(shown * 3 + 16);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i) out += ' ';
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0x0F];
    }
    if (shown < len) out += " ... +" + std::to_string(len - shown);
    return out;
}

}  // namespace mp::sim
