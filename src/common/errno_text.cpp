/*
 * Lower-cases strerror's first letter unless the second is upper-case too, so a leading acronym
 * stays whole.
 */
#include "common/errno_text.h"

#include <cctype>
#include <cstring>

namespace mp {

std::string errnoText(int e) {
    std::string s = std::strerror(e);
    if (s.size() >= 2 && std::isupper(static_cast<unsigned char>(s[0])) &&
        !std::isupper(static_cast<unsigned char>(s[1])))
        s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

}  // namespace mp
