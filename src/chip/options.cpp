/*
 * Formats a firmware version as dotted decimal text, such as 1.2.3.
 */
#include "chip/options.h"

namespace mp::chip {

std::string FirmwareVersion::text() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(maint);
}

}  // namespace mp::chip
