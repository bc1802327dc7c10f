// Texts the messaging code puts into log lines and errors. Received text
// goes through printable (common/printable.h).
#pragma once

#include <chrono>
#include <exception>
#include <string>

namespace mp::zavo {

// Seconds in decimal for texts such as "within 30 s": 30, or 0.25 for a
// shortened time-out.
std::string secondsText(std::chrono::milliseconds d);

// What a caught exception says.
std::string describe(const std::exception_ptr& ep);

}  // namespace mp::zavo
