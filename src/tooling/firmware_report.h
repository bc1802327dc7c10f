// What the agent's checks found about an image or a firmware directory, as
// text for people or as JSON (-json) for scripts: meshprobe-image's result,
// and the firmware directory in the results of the other tools. The JSON forms are
// documented in docs/firmware-tools.md and pinned by the tools' tests: keys
// and their order stay as they are, and a value the tool could not learn is
// null.
//
// Used on a tool's main thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "tooling/firmware_findings.h"

namespace mp::tooling {

nlohmann::ordered_json imageJson(const ImageFindings& f);
nlohmann::ordered_json dirJson(const DirFindings& f);

std::string imageText(const ImageFindings& f);
std::string dirText(const DirFindings& f);

}  // namespace mp::tooling
