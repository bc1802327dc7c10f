// SUBSCRIBE (client to broker) and SUBACK (broker to client).
//
// Pure encoding and decoding, no input or output. Threads: none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace mp::mqtt {

// One request for the topic filters with their QoS; the caller has checked
// them (topic_name.h) and keeps the packet within kMaxRemainingLength.
std::string encodeSubscribe(std::uint16_t packetId, const std::vector<std::pair<std::string, std::uint8_t>>& filters);

struct Suback {
    std::uint16_t packetId = 0;
    std::vector<std::uint8_t> codes;  // one per filter of the request: the granted QoS, or 0x80 refused
};

Result<Suback> decodeSuback(std::string_view body);

}  // namespace mp::mqtt
