/*
 * Reads and writes the broker's side of MQTT 3.1.1 packets for the simulated broker.
 * MqttPacketReader::next cuts whole packets out of the bytes a client sent and checks their fixed
 * headers; the parse functions then check each kind's body and return a typed value or an error
 * that names the broken rule. Fields reads a body front to back as big-endian 16-bit numbers and
 * length-prefixed strings. The encode functions build replies with packet(), which writes the
 * fixed header and variable-length remaining length. validTopicName, validTopicFilter and
 * topicMatches apply MQTT's topic rules level by level.
 */
#include "sim/mqtt_packets.h"

namespace mp::sim {
namespace {

// Reads the fields of a body front to back; the first short read sticks.
class Fields {
public:
    explicit Fields(std::string_view body) : rest_(body) {}

    // Returns nullopt without consuming anything when the body is used up.
    std::optional<std::uint8_t> byte() {
        if (rest_.empty()) return std::nullopt;
        const auto b = static_cast<std::uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        return b;
    }
    // Big-endian: the bytes 0x01 0x2C give 300. On a short read nothing is consumed.
    std::optional<std::uint16_t> u16() {
        if (rest_.size() < 2) return std::nullopt;
        const auto v =
            static_cast<std::uint16_t>(static_cast<std::uint8_t>(rest_[0]) << 8 | static_cast<std::uint8_t>(rest_[1]));
        rest_.remove_prefix(2);
        return v;
    }
    // A two-byte length, then that many bytes. If the length is read but the bytes fall short, the
    // two length bytes stay consumed and nullopt is returned.
    std::optional<std::string> text() {
        const auto len = u16();
        if (!len || rest_.size() < *len) return std::nullopt;
        std::string out(rest_.substr(0, *len));
        rest_.remove_prefix(*len);
        return out;
    }
    std::string_view rest() const { return rest_; }
    bool empty() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

// High byte first, matching Fields::u16.
void putU16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xFF);
}

// The length is cast to 16 bits, so callers must keep strings under 65536 bytes.
void putText(std::string& out, std::string_view s) {
    putU16(out, static_cast<std::uint16_t>(s.size()));
    out += s;
}

// The first byte holds the type in the high nibble and the flags in the low nibble. The remaining
// length follows in 7-bit digits, least significant first, with 0x80 set on every digit but the
// last. For example, a 321-byte body gives 321 % 128 = 65, written as 0xC1 because 2 is still
// left, then 0x02.
std::string packet(unsigned type, unsigned flags, const std::string& body) {
    std::string out;
    out += static_cast<char>(type << 4 | flags);
    std::size_t len = body.size();
    do {
        auto digit = static_cast<std::uint8_t>(len % 128);
        len /= 128;
        if (len > 0) digit |= 0x80;
        out += static_cast<char>(digit);
    } while (len > 0);
    return out + body;
}

// Valid UTF-8 without U+0000, as MQTT asks of every text field.
bool validUtf8(std::string_view s) {
    // Works one code point at a time, from its lead byte and the count n of continuation bytes it
    // announces.
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<std::uint8_t>(s[i]);
        std::size_t n = 0;
        // A zero byte is refused anywhere, even though it is valid single-byte UTF-8.
        if (c == 0) return false;
        // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, and lead bytes above
        // 0xF4 would decode past U+10FFFF, so both are refused.
        if (c < 0x80)
            n = 0;
        else if ((c & 0xE0) == 0xC0 && c >= 0xC2)
            n = 1;
        else if ((c & 0xF0) == 0xE0)
            n = 2;
        else if ((c & 0xF8) == 0xF0 && c <= 0xF4)
            n = 3;
        else
            return false;
        // There must be n more bytes after i. For example, a two-byte lead at the last index has
        // size - i = 1, which is not more than n = 1, so it is refused.
        if (s.size() - i <= n) return false;
        for (std::size_t k = 1; k <= n; ++k)
            if ((static_cast<std::uint8_t>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n + 1;
    }
    return true;
}

}  // namespace

// Indexed by the type nibble. Types 0 and 15 and anything past the table are named "reserved".
std::string mqttTypeName(unsigned type) {
    static const char* const kNames[] = {"reserved", "CONNECT",  "CONNACK",    "PUBLISH", "PUBACK",      "PUBREC",
                                         "PUBREL",   "PUBCOMP",  "SUBSCRIBE",  "SUBACK",  "UNSUBSCRIBE", "UNSUBACK",
                                         "PINGREQ",  "PINGRESP", "DISCONNECT", "reserved"};
    return type < 16 ? kNames[type] : "reserved";
}

Result<std::optional<MqttPacket>> MqttPacketReader::next() {
    // Too few bytes even for a header, so return nothing yet. An empty Result with no error means
    // "wait for more".
    if (buffer_.size() < 2) return {};
    const auto first = static_cast<std::uint8_t>(buffer_[0]);
    const unsigned type = first >> 4;
    const unsigned flags = first & 0x0F;
    std::size_t len = 0;
    std::size_t pos = 1;
    // Remaining-length digits sit at positions 1 to 4. If the fourth digit still has its
    // continuation bit set, the loop reaches pos 5 and the length is refused. This bounds the
    // length at four digits, as MQTT requires.
    for (unsigned shift = 0;; shift += 7) {
        if (pos >= buffer_.size()) return {};
        if (pos > 4) return {{}, error("malformed remaining length")};
        const auto digit = static_cast<std::uint8_t>(buffer_[pos++]);
        len |= static_cast<std::size_t>(digit & 0x7F) << shift;
        if (!(digit & 0x80)) break;
    }
    // Fixed-header flags are checked before the body is buffered, so a bad header fails at once.
    // PUBREL, SUBSCRIBE and UNSUBSCRIBE must carry 0b0010, the others listed must carry 0, and
    // PUBLISH flags are left to parsePublish.
    switch (static_cast<MqttType>(type)) {
        case MqttType::Connect:
        case MqttType::Puback:
        case MqttType::Pubrec:
        case MqttType::Pubcomp:
        case MqttType::Pingreq:
        case MqttType::Disconnect:
            if (flags != 0) return {{}, error(mqttTypeName(type) + " with flags " + std::to_string(flags))};
            break;
        case MqttType::Pubrel:
        case MqttType::Subscribe:
        case MqttType::Unsubscribe:
            if (flags != 2) return {{}, error(mqttTypeName(type) + " with flags " + std::to_string(flags))};
            break;
        case MqttType::Publish:
            break;
        // CONNACK, SUBACK, UNSUBACK, PINGRESP and the reserved types only travel from broker to
        // client.
        default:
            return {{}, error("a client does not send " + mqttTypeName(type))};
    }
    // Checked before waiting for the body, so an oversized packet is refused without holding its
    // bytes.
    if (len > kMaxPacket) return {{}, error(mqttTypeName(type) + " of " + std::to_string(len) + " bytes")};
    if (buffer_.size() < pos + len) return {};
    MqttPacket p{type, flags, buffer_.substr(pos, len)};
    // Drops the header and body so the next call starts at the following packet.
    buffer_.erase(0, pos + len);
    return {std::move(p), {}};
}

Result<MqttConnect> parseConnect(std::string_view body) {
    Fields f(body);
    MqttConnect c;
    auto protocol = f.text();
    auto level = f.byte();
    auto flags = f.byte();
    auto keepAlive = f.u16();
    // The protocol name, level, connect flags and keep-alive are read together, and any short
    // field gives the same error.
    if (!protocol || !level || !flags || !keepAlive) return {{}, error("CONNECT too short")};
    c.protocol = *protocol;
    c.level = *level;
    c.keepAlive = *keepAlive;
    // On this error the parsed header is still returned, so the caller can report what level and
    // keep-alive arrived.
    if (c.protocol != "MQTT") {
        Err err = error("CONNECT of protocol " + c.protocol);
        return {std::move(c), std::move(err)};
    }
    // Connect flags: bit 0 reserved, bit 1 clean session, bit 2 will, bits 3–4 will QoS, bit 5
    // will retain, bit 6 password, bit 7 user name.
    if (*flags & 0x01) return {{}, error("CONNECT with the reserved flag set")};
    c.cleanSession = (*flags & 0x02) != 0;
    const bool will = (*flags & 0x04) != 0;
    const unsigned willQos = (*flags >> 3) & 0x03;
    const bool willRetain = (*flags & 0x20) != 0;
    const bool password = (*flags & 0x40) != 0;
    const bool user = (*flags & 0x80) != 0;
    if (!will && (willQos != 0 || willRetain)) return {{}, error("CONNECT with will flags but no will")};
    if (willQos > 2) return {{}, error("CONNECT with will QoS 3")};
    if (password && !user) return {{}, error("CONNECT with a password but no user name")};
    auto id = f.text();
    if (!id || !validUtf8(*id)) return {{}, error("CONNECT without a valid client identifier")};
    c.clientId = *id;
    // The payload order is fixed: client id, will topic and will message, user name, password. The
    // will message is read only to step past it.
    if (will) {
        auto topic = f.text();
        auto message = f.text();
        if (!topic || !message || !validTopicName(*topic)) return {{}, error("CONNECT with a bad will")};
        c.willTopic = *topic;
    }
    if (user) {
        auto u = f.text();
        if (!u) return {{}, error("CONNECT with a short user name")};
        c.user = *u;
    }
    if (password) {
        auto p = f.text();
        if (!p) return {{}, error("CONNECT with a short password")};
        c.password = *p;
    }
    // Every byte must be accounted for by the flags.
    if (!f.empty()) return {{}, error("CONNECT with bytes after its payload")};
    return {std::move(c), {}};
}

// Flags from the fixed header: bit 3 DUP, bits 1–2 QoS, bit 0 RETAIN. For example, 0x0B gives DUP,
// QoS 1, retain.
Result<MqttPublish> parsePublish(unsigned flags, std::string_view body) {
    MqttPublish p;
    p.dup = (flags & 0x08) != 0;
    p.qos = static_cast<std::uint8_t>((flags >> 1) & 0x03);
    p.retain = (flags & 0x01) != 0;
    if (p.qos == 3) return {{}, error("PUBLISH with QoS 3")};
    if (p.qos == 0 && p.dup) return {{}, error("PUBLISH of QoS 0 marked DUP")};
    Fields f(body);
    auto topic = f.text();
    if (!topic || !validTopicName(*topic)) return {{}, error("PUBLISH without a valid topic name")};
    p.topic = *topic;
    // Only QoS 1 and 2 carry a packet id, and 0 is not a valid id.
    if (p.qos > 0) {
        auto id = f.u16();
        if (!id || *id == 0) return {{}, error("PUBLISH of QoS " + std::to_string(p.qos) + " without a packet id")};
        p.id = *id;
    }
    // Whatever follows the topic and id is the payload, so an empty payload is allowed.
    p.payload = std::string(f.rest());
    return {std::move(p), {}};
}

Result<MqttSubscribe> parseSubscribe(std::string_view body) {
    Fields f(body);
    MqttSubscribe s;
    auto id = f.u16();
    if (!id || *id == 0) return {{}, error("SUBSCRIBE without a packet id")};
    s.id = *id;
    // Reads (filter, requested QoS) pairs until the body ends. A half-read pair is an error rather
    // than being ignored.
    while (!f.empty()) {
        auto filter = f.text();
        auto qos = f.byte();
        if (!filter || !qos) return {{}, error("SUBSCRIBE cut short")};
        if (!validTopicFilter(*filter)) return {{}, error("SUBSCRIBE of the bad filter \"" + *filter + "\"")};
        if (*qos > 2) return {{}, error("SUBSCRIBE with QoS byte " + std::to_string(*qos))};
        s.filters.emplace_back(*filter, *qos);
    }
    if (s.filters.empty()) return {{}, error("SUBSCRIBE without a filter")};
    return {std::move(s), {}};
}

Result<MqttSubscribe> parseUnsubscribe(std::string_view body) {
    Fields f(body);
    MqttSubscribe s;
    auto id = f.u16();
    if (!id || *id == 0) return {{}, error("UNSUBSCRIBE without a packet id")};
    s.id = *id;
    while (!f.empty()) {
        auto filter = f.text();
        if (!filter || !validTopicFilter(*filter)) return {{}, error("UNSUBSCRIBE of a bad filter")};
        // UNSUBSCRIBE has no QoS bytes, so 0 fills the pair's second slot.
        s.filters.emplace_back(*filter, 0);
    }
    if (s.filters.empty()) return {{}, error("UNSUBSCRIBE without a filter")};
    return {std::move(s), {}};
}

Result<std::uint16_t> parsePacketId(std::string_view body) {
    Fields f(body);
    auto id = f.u16();
    // The body must be exactly two bytes holding a non-zero id.
    if (!id || !f.empty() || *id == 0) return {0, error("an acknowledgement that is not one packet id")};
    return {*id, {}};
}

std::string encodeConnack(bool sessionPresent, std::uint8_t code) {
    std::string body;
    body += static_cast<char>(sessionPresent ? 1 : 0);
    body += static_cast<char>(code);
    return packet(static_cast<unsigned>(MqttType::Connack), 0, body);
}

std::string encodePublish(const MqttPublish& p) {
    std::string body;
    putText(body, p.topic);
    if (p.qos > 0) putU16(body, p.id);
    body += p.payload;
    const unsigned flags = (p.dup ? 0x08u : 0u) | static_cast<unsigned>(p.qos) << 1 | (p.retain ? 1u : 0u);
    return packet(static_cast<unsigned>(MqttType::Publish), flags, body);
}

std::string encodeAck(MqttType type, std::uint16_t id) {
    std::string body;
    putU16(body, id);
    // PUBREL's fixed header needs flags 0b0010. The other acknowledgements carry 0.
    return packet(static_cast<unsigned>(type), type == MqttType::Pubrel ? 2 : 0, body);
}

std::string encodeSuback(std::uint16_t id, const std::vector<std::uint8_t>& codes) {
    std::string body;
    putU16(body, id);
    for (auto c : codes) body += static_cast<char>(c);
    return packet(static_cast<unsigned>(MqttType::Suback), 0, body);
}

std::string encodePingresp() { return packet(static_cast<unsigned>(MqttType::Pingresp), 0, {}); }

bool validTopicName(std::string_view topic) {
    return !topic.empty() && topic.find_first_of("+#") == std::string_view::npos && validUtf8(topic);
}

// Checks the filter one '/'-separated level at a time. A wildcard must fill its whole level, and
// '#' must be the last level. So "a/+/b" and "a/#" pass, but "a+/b" and "a/#/b" fail.
bool validTopicFilter(std::string_view filter) {
    if (filter.empty() || !validUtf8(filter)) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = filter.find('/', start);
        const std::string_view level = filter.substr(start, end == std::string_view::npos ? end : end - start);
        if (level.find_first_of("+#") != std::string_view::npos && level.size() != 1) return false;
        if (level == "#" && end != std::string_view::npos) return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// Compares the leading level of each string, then strips it along with its '/'. For example,
// filter "a/+/c" against topic "a/b/c" matches "a", then "+" takes "b", then "c" ends both strings
// together.
bool topicMatches(std::string_view filter, std::string_view topic) {
    // A topic that starts with '$' is not matched by a leading wildcard.
    if (!topic.empty() && topic.front() == '$' && !filter.empty() && (filter.front() == '+' || filter.front() == '#'))
        return false;
    for (;;) {
        const std::size_t fe = filter.find('/');
        const std::size_t te = topic.find('/');
        const std::string_view fl = filter.substr(0, fe);
        const std::string_view tl = topic.substr(0, te);
        // '#' matches the rest, including nothing.
        if (fl == "#") return true;
        if (fl != "+" && fl != tl) return false;
        if (fe == std::string_view::npos || te == std::string_view::npos) {
            // "a/#" also matches "a".
            if (fe != std::string_view::npos && te == std::string_view::npos) return filter.substr(fe + 1) == "#";
            // Matches only when both strings run out at the same level, so "a/b" does not match
            // "a/b/c".
            return fe == std::string_view::npos && te == std::string_view::npos;
        }
        filter.remove_prefix(fe + 1);
        topic.remove_prefix(te + 1);
    }
}

}  // namespace mp::sim
