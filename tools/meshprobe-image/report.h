// meshprobe-image's result, as text for people or as one JSON document
// (-json) for scripts. The JSON forms are documented in docs/firmware-tools.md
// and pinned by the tool's tests: keys and their order stay as they are,
// and a value the tool could not learn is null.
//
// Used by the tool's main thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "findings.h"

namespace mp::image {

nlohmann::ordered_json imageJson(const ImageFindings& f);
nlohmann::ordered_json dirJson(const DirFindings& f);

std::string imageText(const ImageFindings& f);
std::string dirText(const DirFindings& f);

}  // namespace mp::image
