// The simulated broker's side of MQTT 3.1.1: it reads what a client sends
// (CONNECT, PUBLISH, PUBACK and the QoS 2 replies, SUBSCRIBE, UNSUBSCRIBE,
// PINGREQ, DISCONNECT) and writes what a broker sends (CONNACK, PUBLISH,
// PUBACK, SUBACK, UNSUBACK, PINGRESP). Written apart from the agent's own
// client codec (src/mqtt), which encodes the other direction, so that the
// two check each other: a packet the agent gets wrong is refused here as a
// strict broker refuses it, with a reason.
//
// Pure: bytes in, packets out. Threads: none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace mp::sim {

enum class MqttType : std::uint8_t {
    Connect = 1,
    Connack = 2,
    Publish = 3,
    Puback = 4,
    Pubrec = 5,
    Pubrel = 6,
    Pubcomp = 7,
    Subscribe = 8,
    Suback = 9,
    Unsubscribe = 10,
    Unsuback = 11,
    Pingreq = 12,
    Pingresp = 13,
    Disconnect = 14,
};

// "CONNECT", "PUBLISH", ...
std::string mqttTypeName(unsigned type);

struct MqttPacket {
    unsigned type = 0;
    unsigned flags = 0;
    std::string body;
};

// Cuts a client's byte stream into packets. An error ends the stream: a
// packet kind a client never sends, wrong fixed-header flags, a length
// above the broker's limit or a malformed length.
class MqttPacketReader {
public:
    static constexpr std::size_t kMaxPacket = 1 << 20;

    void append(const std::uint8_t* data, std::size_t len) { buffer_.append(reinterpret_cast<const char*>(data), len); }
    // The next whole packet; nothing while more bytes are needed.
    Result<std::optional<MqttPacket>> next();

private:
    std::string buffer_;
};

struct MqttConnect {
    std::string protocol;
    std::uint8_t level = 0;
    bool cleanSession = false;
    std::uint16_t keepAlive = 0;
    std::string clientId;
    std::optional<std::string> willTopic;
    std::optional<std::string> user;
    std::optional<std::string> password;
};

struct MqttPublish {
    std::string topic;
    std::string payload;
    std::uint8_t qos = 0;
    bool retain = false;
    bool dup = false;
    std::uint16_t id = 0;
};

struct MqttSubscribe {
    std::uint16_t id = 0;
    std::vector<std::pair<std::string, std::uint8_t>> filters;
};

Result<MqttConnect> parseConnect(std::string_view body);
Result<MqttPublish> parsePublish(unsigned flags, std::string_view body);
Result<MqttSubscribe> parseSubscribe(std::string_view body);
// The packet id that is the whole body of PUBACK, PUBREC, PUBREL, PUBCOMP.
Result<std::uint16_t> parsePacketId(std::string_view body);
// UNSUBSCRIBE: its packet id and its topic filters.
Result<MqttSubscribe> parseUnsubscribe(std::string_view body);

std::string encodeConnack(bool sessionPresent, std::uint8_t code);
std::string encodePublish(const MqttPublish& p);
std::string encodeAck(MqttType type, std::uint16_t id);  // PUBACK, PUBREC, PUBREL, PUBCOMP, UNSUBACK
std::string encodeSuback(std::uint16_t id, const std::vector<std::uint8_t>& codes);
std::string encodePingresp();

// Whether a topic name is valid (not empty, no wildcard), and a filter.
bool validTopicName(std::string_view topic);
bool validTopicFilter(std::string_view filter);
// MQTT's matching of a topic name against a filter with + and #.
bool topicMatches(std::string_view filter, std::string_view topic);

}  // namespace mp::sim
