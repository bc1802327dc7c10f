// Text from outside the process (a topic, a payload, a field of a received
// message, an error text that quotes them) made fit for one log line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mp {

// How much of an outside text a log line shows by default.
inline constexpr std::size_t kPrintableLimit = 4096;

// Valid UTF-8 passes as it is. Control bytes (0x00-0x1f, 0x7f), the C1
// controls (U+0080-U+009F, which some terminals obey) and every byte that is
// not part of valid UTF-8 are written as \xNN, so that a sender can neither
// forge a line nor send the terminal commands, and the line stays valid
// UTF-8. At most `limit` bytes of the text are shown, never cutting a
// character, followed by "... (N bytes)" with the full size when cut.
std::string printable(std::string_view text, std::size_t limit = kPrintableLimit);

}  // namespace mp
