/*
 * Formats a duration as whole seconds plus up to three decimals, without trailing zeros. For
 * example, 250 ms gives .250, trimmed to 0.25, and 30000 ms gives 30.
 */
#include "mqtt/log_text.h"

#include <cstdio>

namespace mp::mqtt {

std::string secondsText(std::chrono::milliseconds d) {
    const auto ms = d.count();
    std::string out = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        char frac[8];
        std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms % 1000));
        std::string f(frac);
        while (f.back() == '0') f.pop_back();
        out += f;
    }
    return out;
}

}  // namespace mp::mqtt
