/*
 * Parses JOURNAL_STREAM's "<device>:<inode>" value and compares it with what fstat reports for the
 * descriptor. A missing variable, malformed text or failing fstat gives false.
 */
#include "common/journal_stream.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace mp {
namespace {

// A decimal number that fills the whole of `text`.
bool number(std::string_view text, std::uint64_t& value) {
    const char* end = text.data() + text.size();
    const auto [p, ec] = std::from_chars(text.data(), end, value);
    // from_chars accepts a leading part, so p == end rejects trailing text such as "12x"; an empty
    // part fails.
    return !text.empty() && ec == std::errc() && p == end;
}

}  // namespace

bool isJournalStream(int fd, const char* journalStream) {
    if (journalStream == nullptr) return false;
    const std::string_view value(journalStream, std::strlen(journalStream));
    const auto colon = value.find(':');
    std::uint64_t device = 0, inode = 0;
    // Split at the first colon, so "1:2:3" fails because "2:3" is not all digits.
    if (colon == std::string_view::npos || !number(value.substr(0, colon), device) ||
        !number(value.substr(colon + 1), inode))
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    return static_cast<std::uint64_t>(st.st_dev) == device && static_cast<std::uint64_t>(st.st_ino) == inode;
}

}  // namespace mp
