/*
 * Encodes a DISCONNECT: a fixed header with an empty body.
 */
#include "mqtt/disconnect.h"

#include "mqtt/wire.h"

namespace mp::mqtt {

std::string encodeDisconnect() {
    std::string out;
    putFixedHeader(out, PacketType::Disconnect, 0, 0);
    return out;
}

}  // namespace mp::mqtt
