// Texts the messaging code puts into log lines and errors.
#pragma once

#include <chrono>
#include <exception>
#include <string>
#include <string_view>

namespace mp::zavo {

// Seconds in decimal for texts such as "within 30 s": 30, or 0.25 for a
// shortened time-out.
std::string secondsText(std::chrono::milliseconds d);

// Received text (a topic, a payload) made safe for one log line: control
// characters written as \xNN so that a sender cannot forge lines, and at most
// kLogTextLimit bytes of it followed by the full size.
inline constexpr std::size_t kLogTextLimit = 4096;
std::string printable(std::string_view text);

// What a caught exception says.
std::string describe(const std::exception_ptr& ep);

}  // namespace mp::zavo
