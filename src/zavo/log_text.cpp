#include "zavo/log_text.h"

#include <cstdio>
#include <stdexcept>

namespace mp::zavo {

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

std::string describe(const std::exception_ptr& ep) {
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace mp::zavo
