/*
 * Encodes and decodes the three QoS 2 handshake packets, each carrying only a packet id, through
 * the shared packet-id-only helpers of wire.h.
 */
#include "mqtt/qos2.h"

#include "mqtt/wire.h"

namespace mp::mqtt {

// PUBREC and PUBCOMP go out with fixed-header flags 0, unlike PUBREL.
std::string encodePubrec(std::uint16_t packetId) { return encodePacketIdOnly(PacketType::Pubrec, 0, packetId); }
std::string encodePubrel(std::uint16_t packetId) { return encodePacketIdOnly(PacketType::Pubrel, 0x2, packetId); }
std::string encodePubcomp(std::uint16_t packetId) { return encodePacketIdOnly(PacketType::Pubcomp, 0, packetId); }

Result<std::uint16_t> decodePubrec(std::string_view body) { return decodePacketIdOnly(body, "PUBREC"); }
Result<std::uint16_t> decodePubrel(std::string_view body) { return decodePacketIdOnly(body, "PUBREL"); }
Result<std::uint16_t> decodePubcomp(std::string_view body) { return decodePacketIdOnly(body, "PUBCOMP"); }

}  // namespace mp::mqtt
