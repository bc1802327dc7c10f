// One line of the agent's log as a simulated case reads it from the agent's
// standard error: the layout of the program's console log (level tag in its
// colour, time stamp, message padded to 44 characters, fields in ascending
// key order, each key in the tag's colour, values bare or quoted), checked
// as it is read, so that a case can say which line broke the layout and how.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace mp::sim {

struct LogLine {
    std::string level;                                        // the tag: PANI, FATA, ERRO, WARN, INFO, DEBU, TRAC
    std::string stamp;                                        // 2026-01-01T00:01:30.25
    std::string message;                                      // as written, padding and the separating space removed
    std::vector<std::pair<std::string, std::string>> fields;  // values unquoted

    // The value of a field; empty when the line has none of that key.
    std::string field(std::string_view key) const;
    // Milliseconds of the stamp's clock time since midnight, for spans within a run.
    long long stampMillis() const;
};

// Reads one line (without its line end); the error tells how it breaks the layout.
Result<LogLine> parseLogLine(std::string_view line);

}  // namespace mp::sim
