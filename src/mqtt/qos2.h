// The QoS 2 exchange: PUBREC, PUBREL and PUBCOMP. The agent receives QoS 2
// messages (a broker may deliver a command at QoS 2 when its sender used
// it): it answers the PUBLISH with PUBREC and the broker's PUBREL with
// PUBCOMP. It can publish at QoS 2 too: it answers the broker's PUBREC with
// PUBREL, and the broker's PUBCOMP completes the publication.
//
// Pure encoding and decoding, no input or output. Threads: none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace mp::mqtt {

std::string encodePubrec(std::uint16_t packetId);
std::string encodePubrel(std::uint16_t packetId);  // fixed-header flags 0x2, as the protocol wants
std::string encodePubcomp(std::uint16_t packetId);

Result<std::uint16_t> decodePubrec(std::string_view body);
Result<std::uint16_t> decodePubrel(std::string_view body);
Result<std::uint16_t> decodePubcomp(std::string_view body);

}  // namespace mp::mqtt
