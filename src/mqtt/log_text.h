// Texts the MQTT client puts into log lines and errors: durations in
// seconds. Received text goes through printable (common/printable.h).
#pragma once

#include <chrono>
#include <string>

namespace mp::mqtt {

// Seconds in decimal for texts such as "within 30 s": 30, or 0.25 for a
// shortened time-out.
std::string secondsText(std::chrono::milliseconds d);

}  // namespace mp::mqtt
