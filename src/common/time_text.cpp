/*
 * Formats epoch milliseconds as local date-time text with localtime_r and snprintf, and pairs it
 * with the zone's UTC offset taken from tm_gmtoff.
 */
#include "common/time_text.h"

#include <cstdio>
#include <ctime>

namespace mp {

LocalTimeText localTimeText(std::int64_t epochMillis) {
    auto secs = static_cast<std::time_t>(epochMillis / 1000);
    int millis = static_cast<int>(epochMillis % 1000);
    // Division truncates towards zero, so -250 ms gives secs 0 and millis -250, which this turns
    // into secs -1 and millis 750.
    if (millis < 0) {  // before 1970: the fraction still counts forward
        millis += 1000;
        secs -= 1;
    }
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    LocalTimeText out{buf, tm.tm_gmtoff};
    if (millis != 0) {
        std::snprintf(buf, sizeof buf, ".%03d", millis);
        std::string frac(buf);
        while (frac.back() == '0') frac.pop_back();
        out.text += frac;
    }
    return out;
}

}  // namespace mp
