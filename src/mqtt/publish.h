// PUBLISH (both ways) and PUBACK (both ways, for QoS 1).
//
// A received PUBLISH is read in two steps, so that its size is known before
// its payload is held: first the head (flags, topic, packet id), from which
// the payload's size follows; the decoder then keeps or skips the payload.
//
// Pure encoding and decoding, no input or output. Threads: none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace mp::mqtt {

struct PublishFields {
    std::string_view topic;  // checked by the caller (topic_name.h)
    std::string_view payload;
    std::uint8_t qos = 0;
    bool retain = false;
    bool dup = false;
    std::uint16_t packetId = 0;  // for QoS 1 and 2
};

// Empty when the packet would exceed kMaxRemainingLength.
std::string encodePublish(const PublishFields& f);

// The head of a received PUBLISH: what comes before the payload.
struct PublishHead {
    std::string topic;
    std::uint16_t packetId = 0;  // 0 for QoS 0
    std::uint8_t qos = 0;
    bool retain = false;
    bool dup = false;
    std::size_t headBytes = 0;     // topic field and packet id
    std::size_t payloadBytes = 0;  // the packet's remaining length less headBytes
};

// Reads the head from the first bytes of a PUBLISH's body (`remaining` is
// the whole body's length): none while more bytes are needed; an error for
// a malformed head (QoS 3, a topic running past the packet, an empty topic
// or one with a wildcard or invalid UTF-8, packet id 0 with QoS above 0).
Result<std::optional<PublishHead>> readPublishHead(unsigned flags, std::string_view bodyStart, std::size_t remaining);

std::string encodePuback(std::uint16_t packetId);
Result<std::uint16_t> decodePuback(std::string_view body);

}  // namespace mp::mqtt
