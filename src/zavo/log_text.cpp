/*
 * Turns a captured exception into log text: what() for a std::exception, otherwise a fixed phrase.
 */
#include "zavo/log_text.h"

#include <stdexcept>

namespace mp::zavo {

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
