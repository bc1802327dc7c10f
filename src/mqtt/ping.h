// PINGREQ (client to broker) and PINGRESP (broker to client): the
// keep-alive exchange. Both have no body.
//
// Pure encoding and decoding, no input or output. Threads: none.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace mp::mqtt {

std::string encodePingreq();
Err decodePingresp(std::string_view body);

}  // namespace mp::mqtt
