// The system's text for an error number, in the lower-case form the agent's
// messages use ("no such file or directory", "device or resource busy"). A
// text that starts with an acronym keeps it ("RPC struct is bad").
#pragma once

#include <string>

namespace mp {

std::string errnoText(int e);

}  // namespace mp
