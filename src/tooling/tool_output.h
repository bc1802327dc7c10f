// How the developer tools (meshprobe-image, meshprobe-probe,
// meshprobe-scan) meet their caller: the result on standard output, as
// text or, with -json, as one JSON document; log lines on standard error
// in the agent's layout; the exit status. A script can therefore read the
// result whole and leave the log alone (2>/dev/null), or the reverse.
//
// Used on the tool's main thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace mp::tooling {

// Exit statuses shared by the tools: the answer is "yes" (the image would be
// taken, the chip is up to date, the scan is complete); a failure, named by
// a fatal line (or, for the image tool, the refusal in the result); a bad
// command line; and the tool's own further answer (the probe: an update
// would follow; the scan: the registry is incomplete).
inline constexpr int kExitYes = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitFurther = 3;

// Makes the process safe to write a result before anything else: opens
// /dev/null on each closed standard descriptor (so no later open takes one),
// and ignores SIGPIPE (a reader that went away makes the write fail with
// "Broken pipe" instead of ending the tool without a line). An error names
// what failed; the tool must not go on then.
Err prepareStandardDescriptors();

// Writes the whole text on standard output; an error carries the system's
// text ("Broken pipe", "No space left on device").
Err writeResult(std::string_view text);

// The JSON form of a result: indented by two, keys in the order they were
// set, text that is not UTF-8 replaced by U+FFFD, a line end at the end.
std::string jsonText(const nlohmann::ordered_json& doc);

}  // namespace mp::tooling
