// Local time as text: 2019-10-19T15:35:27.25 (milliseconds with trailing
// zeros dropped, the fraction left out when it is zero), with the local
// zone's offset from UTC at that time. Shared by the log line and the
// message envelope.
#pragma once

#include <cstdint>
#include <string>

namespace mp {

struct LocalTimeText {
    std::string text;
    long utcOffsetSeconds = 0;
};

LocalTimeText localTimeText(std::int64_t epochMillis);

}  // namespace mp
