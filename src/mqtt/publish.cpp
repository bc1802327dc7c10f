/*
 * Encodes PUBLISH and PUBACK packets and reads a PUBLISH head incrementally. readPublishHead
 * returns an error, no value while more bytes are needed, or the finished head with its payload
 * size. The decoder calls it repeatedly as the body arrives.
 */
#include "mqtt/publish.h"

#include "mqtt/wire.h"

namespace mp::mqtt {

std::string encodePublish(const PublishFields& f) {
    // Example: topic "a/b" (3 bytes), QoS 1 and a 10-byte payload give 2 + 3 + 2 + 10 = 17. The
    // empty-string return on oversize is the only failure signal.
    const std::size_t remaining = 2 + f.topic.size() + (f.qos > 0 ? 2 : 0) + f.payload.size();
    if (remaining > kMaxRemainingLength || f.topic.size() > kMaxStringLength) return {};
    std::string out;
    out.reserve(5 + remaining);
    // QoS 1 with retain gives flags 0x3; dup adds 0x8.
    const unsigned flags = (f.dup ? 0x8u : 0u) | (static_cast<unsigned>(f.qos & 3) << 1) | (f.retain ? 1u : 0u);
    putFixedHeader(out, PacketType::Publish, flags, remaining);
    putString(out, f.topic);
    if (f.qos > 0) putU16(out, f.packetId);
    out.append(f.payload);
    return out;
}

Result<std::optional<PublishHead>> readPublishHead(unsigned flags, std::string_view bodyStart, std::size_t remaining) {
    using R = Result<std::optional<PublishHead>>;
    PublishHead h;
    h.qos = static_cast<std::uint8_t>((flags >> 1) & 3);
    h.retain = flags & 1;
    h.dup = flags & 8;
    // Checks that depend only on the flags and the remaining length come first, so they fail even
    // before any body byte arrives.
    if (h.qos == 3) return R{std::nullopt, error("malformed PUBLISH: QoS 3")};
    if (remaining < 2) return R{std::nullopt, error("malformed PUBLISH: the packet ends inside the topic length")};
    // Too few bytes: no value and no error, meaning read more and call again.
    if (bodyStart.size() < 2) return R{std::nullopt, {}};
    const std::size_t topicLen = (static_cast<std::size_t>(static_cast<std::uint8_t>(bodyStart[0])) << 8) |
                                 static_cast<std::uint8_t>(bodyStart[1]);
    h.headBytes = 2 + topicLen + (h.qos > 0 ? 2 : 0);
    if (h.headBytes > remaining)
        return R{std::nullopt, error("malformed PUBLISH: the topic of " + std::to_string(topicLen) + " bytes" +
                                     (h.qos > 0 ? " and the packet id run" : " runs") +
                                     " past the end of the packet (" + std::to_string(remaining) + " bytes)")};
    if (bodyStart.size() < h.headBytes) return R{std::nullopt, {}};
    FieldReader r(bodyStart, "PUBLISH");
    // The dereferences rely on bodyStart already holding headBytes bytes, which covers the topic
    // and the packet id.
    const std::string_view topic = *r.string("topic");
    if (topic.empty()) return R{std::nullopt, error("malformed PUBLISH: empty topic")};
    if (topic.find_first_of("+#") != std::string_view::npos)
        return R{std::nullopt, error("malformed PUBLISH: wildcard in the topic")};
    if (!validMqttUtf8(topic)) return R{std::nullopt, error("malformed PUBLISH: the topic is not valid UTF-8")};
    if (h.qos > 0) {
        h.packetId = *r.u16("packet id");
        if (h.packetId == 0) return R{std::nullopt, error("malformed PUBLISH: packet id 0")};
    }
    h.topic.assign(topic);
    // Everything after the head is payload, so payloadBytes can be 0.
    h.payloadBytes = remaining - h.headBytes;
    return R{std::move(h), {}};
}

// A PUBACK is only a packet id, which the shared helpers encode and decode.
std::string encodePuback(std::uint16_t packetId) { return encodePacketIdOnly(PacketType::Puback, 0, packetId); }

Result<std::uint16_t> decodePuback(std::string_view body) { return decodePacketIdOnly(body, "PUBACK"); }

}  // namespace mp::mqtt
