/*
 * Renders a byte as 0x and two lowercase hex digits.
 */
#include "chip/trace.h"

#include <cstdio>

namespace mp::chip {

std::string hexByte(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", v & 0xFF);
    return buf;
}

}  // namespace mp::chip
