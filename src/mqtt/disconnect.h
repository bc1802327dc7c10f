// DISCONNECT (client to broker): the goodbye before the client closes.
//
// Pure encoding, no input or output. Threads: none.
#pragma once

#include <string>

namespace mp::mqtt {

std::string encodeDisconnect();

}  // namespace mp::mqtt
