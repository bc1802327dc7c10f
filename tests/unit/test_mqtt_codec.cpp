// The MQTT 3.1.1 codec: the wire primitives, each packet kind the agent
// uses, and the decoder that cuts the broker's stream into packets. Tables
// by category: empty, truncated, boundary values, too long.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mqtt/connect.h"
#include "mqtt/decoder.h"
#include "mqtt/disconnect.h"
#include "mqtt/ping.h"
#include "mqtt/publish.h"
#include "mqtt/qos2.h"
#include "mqtt/subscribe.h"
#include "mqtt/topic_name.h"
#include "mqtt/wire.h"

namespace mp::mqtt {
namespace {

using ::testing::ElementsAre;

// Builds a string from byte values given as ints, narrowing each to char. Values such as 0x80 to
// 0xFF can be listed as plain numbers, and 0x00 bytes stay in the string.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

// ---- remaining length ------------------------------------------------------------

TEST(RemainingLength, BoundaryValuesRoundTrip) {
    // Each value sits where the remaining-length encoding grows by one byte. Each byte carries 7
    // bits, lowest group first, and a set high bit means another byte follows. For example, 128 is
    // 0x80 (low group 0, more follows) then 0x01 (1 × 128), and 16383 is 0x7F + 0x7F × 128,
    // written 0xFF 0x7F.
    const struct {
        std::size_t value;
        std::string encoded;
    } cases[] = {
        {0, bytes({0x00})},
        {127, bytes({0x7F})},
        {128, bytes({0x80, 0x01})},
        {16383, bytes({0xFF, 0x7F})},
        {16384, bytes({0x80, 0x80, 0x01})},
        {2097151, bytes({0xFF, 0xFF, 0x7F})},
        {2097152, bytes({0x80, 0x80, 0x80, 0x01})},
        {kMaxRemainingLength, bytes({0xFF, 0xFF, 0xFF, 0x7F})},
    };
    // Each case is checked both ways: encoded as a PUBLISH header with flags 0, then read back.
    // Finally, each strict prefix is read to check that it reports incomplete rather than failing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        std::string out;
        putFixedHeader(out, PacketType::Publish, 0, c.value);
        // 0x30 is packet type 3 in the high nibble with flags 0 in the low nibble.
        EXPECT_EQ(out, "\x30" + c.encoded);
        auto h = readFixedHeader(out);
        ASSERT_TRUE(h.ok());
        ASSERT_TRUE(h.value);
        // size is the header's own length, 1 type byte plus the varint bytes. No body was written,
        // so it equals the whole output.
        EXPECT_EQ(h.value->remaining, c.value);
        EXPECT_EQ(h.value->size, out.size());
        // Every shorter prefix asks for more.
        for (std::size_t n = 0; n < out.size(); ++n) {
            // n starts at 0, so even empty input counts as incomplete rather than as an error.
            auto partial = readFixedHeader(std::string_view(out).substr(0, n));
            EXPECT_TRUE(partial.ok());
            EXPECT_FALSE(partial.value);
        }
    }
}

// The fourth length byte 0xFF still has its continuation bit set, which would call for a fifth
// byte. The largest value, kMaxRemainingLength, fits in FF FF FF 7F. The message names the packet
// from the type nibble.
TEST(RemainingLength, FifthByteIsRefused) {
    auto h = readFixedHeader(bytes({0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
    EXPECT_EQ(h.err.text(), "malformed PUBLISH: remaining length longer than 4 bytes");
    // Refused as soon as the fourth byte says more follows.
    EXPECT_TRUE(readFixedHeader(bytes({0x90, 0x80, 0x80, 0x80, 0x80})).err);
}

// ---- primitives ----------------------------------------------------------------------

TEST(FieldReader, TruncatedFieldsNameThePacketAndTheField) {
    // A FieldReader reads fields in order from one packet body. A failure text names both the
    // packet and the field that could not be read.
    const struct {
        std::string body;
        std::string problem;
    } cases[] = {
        {"", "malformed SUBACK: the packet ends inside the packet id"},
        {bytes({0x00}), "malformed SUBACK: the packet ends inside the packet id"},
        {bytes({0x00, 0x05, 'a', 'b'}), "malformed SUBACK: the topic of 5 bytes runs past the end of the packet"},
    };
    for (const auto& c : cases) {
        FieldReader r(c.body, "SUBACK");
        // A body under 2 bytes cannot hold the packet id. The longer body has a length prefix of 5
        // but only 2 bytes after it.
        if (c.body.size() < 2) {
            EXPECT_FALSE(r.u16("packet id"));
        } else {
            EXPECT_FALSE(r.string("topic"));
        }
        EXPECT_EQ(r.problem(), c.problem);
        EXPECT_FALSE(r.u16("anything")) << "a failed reader stays failed";
    }
    const std::string body = bytes({0x00, 0x00, 0x12, 0x34});  // the reader views it
    FieldReader ok(body, "X");
    // A zero length prefix gives an empty view and uses 2 bytes, so the next u16 reads 0x12 0x34
    // big-endian as 0x1234.
    EXPECT_EQ(ok.string("empty"), std::string_view());
    EXPECT_EQ(ok.u16("id"), 0x1234);
    EXPECT_TRUE(ok.problem().empty());
}

// MQTT text must be well-formed UTF-8 and must also exclude U+0000, so the three-byte string with
// an embedded zero fails.
TEST(Utf8, WhatMqttAllows) {
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"pt:j1/mt:cmd", true},
        {"\xc3\xa9", true},
        {"\xf0\x9f\x98\x80", true},
        {std::string("a\0b", 3), false},  // U+0000
        {"\xc3", false},                  // truncated
        {"\xc0\xaf", false},              // overlong
        {"\xed\xa0\x80", false},          // surrogate
        {"\xf4\x90\x80\x80", false},      // above U+10FFFF
        {"\xff", false},
    };
    // PrintToString shows the failing input with its bytes escaped.
    for (const auto& c : cases) EXPECT_EQ(validMqttUtf8(c.text), c.valid) << testing::PrintToString(c.text);
}

// A topic name may contain no wildcard at all. A filter allows + only as a whole level and # only
// as the whole last level, so "a+/b", "a/#/b" and "#a" are refused. Both refuse an empty string.
// The length limit is 65535 bytes, the largest a 2-byte length prefix can state. Bad UTF-8 gets
// its own message.
TEST(TopicNames, FiltersAndNames) {
    EXPECT_FALSE(checkTopicName("pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1"));
    EXPECT_FALSE(checkTopicFilter("pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/+/+"));
    EXPECT_FALSE(checkTopicFilter("#"));
    EXPECT_FALSE(checkTopicFilter("a/#"));
    for (const char* bad : {"", "a/+", "a/#", "+"})
        EXPECT_EQ(checkTopicName(bad).text(), "Invalid function arguments provided.") << bad;
    for (const char* bad : {"", "a+/b", "a/#/b", "a/b#", "#a"})
        EXPECT_EQ(checkTopicFilter(bad).text(), "Invalid function arguments provided.") << bad;
    EXPECT_EQ(checkTopicName(std::string(65536, 'a')).text(), "Invalid function arguments provided.");
    EXPECT_FALSE(checkTopicName(std::string(65535, 'a')));
    EXPECT_EQ(checkTopicName("a\xff").text(), "Malformed UTF-8");
}

// ---- packets the agent sends -----------------------------------------------------------

TEST(Encode, PacketsTheAgentSends) {
    // Remaining length 18 is 10 variable-header bytes, plus the client id's 2-byte length and its
    // 6 bytes. The 10 are the "MQTT" string with its length, level 4, flags and a 2-byte
    // keep-alive. Flags 0x02 is clean session.
    EXPECT_EQ(encodeConnect({"zigbee", "", "", true, 30}),
              bytes({0x10, 18, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 30, 0, 6, 'z', 'i', 'g', 'b', 'e', 'e'}));
    // Flags 0xC0 sets the user name and password bits with clean session off. Remaining 19 is 10 +
    // 3 × (2 + 1) for the three one-byte strings.
    EXPECT_EQ(encodeConnect({"c", "u", "p", false, 0}),
              bytes({0x10, 19, 0, 4, 'M', 'Q', 'T', 'T', 4, 0xC0, 0, 0, 0, 1, 'c', 0, 1, 'u', 0, 1, 'p'}));
    // 0x82 is type 8 with the flags 0x2 that SUBSCRIBE requires. Remaining 12 is a 2-byte id, then
    // (2 + 3 + 1) and (2 + 1 + 1) for each filter with its QoS byte.
    EXPECT_EQ(encodeSubscribe(7, {{"a/b", 1}, {"c", 0}}),
              bytes({0x82, 12, 0, 7, 0, 3, 'a', '/', 'b', 1, 0, 1, 'c', 0}));
    // 0x32 puts QoS 1 in bits 1–2, so the id 0x0102 follows the topic; 7 = 3 topic + 2 id + 2
    // payload. 0x31 is retain at QoS 0, with no id. 0x3C is dup (0x08) plus QoS 2 (0x04).
    EXPECT_EQ(encodePublish({"t", "xy", 1, false, false, 0x0102}), bytes({0x32, 7, 0, 1, 't', 1, 2, 'x', 'y'}));
    EXPECT_EQ(encodePublish({"t", "", 0, true, false, 0}), bytes({0x31, 3, 0, 1, 't'}));
    EXPECT_EQ(encodePublish({"t", "", 2, false, true, 9}), bytes({0x3C, 5, 0, 1, 't', 0, 9}));
    EXPECT_EQ(encodePuback(0xABCD), bytes({0x40, 2, 0xAB, 0xCD}));
    EXPECT_EQ(encodePubrec(5), bytes({0x50, 2, 0, 5}));
    // PUBREL alone among the acknowledgements carries fixed-header flags 0x2.
    EXPECT_EQ(encodePubrel(5), bytes({0x62, 2, 0, 5}));
    EXPECT_EQ(encodePubcomp(5), bytes({0x70, 2, 0, 5}));
    EXPECT_EQ(encodePingreq(), bytes({0xC0, 0}));
    EXPECT_EQ(encodeDisconnect(), bytes({0xE0, 0}));
}

// ---- packet bodies the agent reads -------------------------------------------------------

TEST(Decode, AnswersByCategory) {
    // Byte one holds the acknowledge flags, where only bit 0 (session present) may be set. Byte
    // two is the return code, and codes beyond the known ones map to "unknown reason".
    EXPECT_EQ(decodeConnack(bytes({0x01, 0x00})).value.sessionPresent, true);
    EXPECT_EQ(decodeConnack(bytes({0x00, 0x05})).value.code, 5);
    EXPECT_EQ(decodeConnack("").err.text(), "malformed CONNACK: 0 bytes, expected 2");
    EXPECT_EQ(decodeConnack(bytes({0x00})).err.text(), "malformed CONNACK: 1 bytes, expected 2");
    EXPECT_EQ(decodeConnack(bytes({0x02, 0x00})).err.text(), "malformed CONNACK: reserved acknowledge flags set");
    EXPECT_EQ(connackText(5), "Connection Refused: not authorised.");
    EXPECT_EQ(connackText(200), "Connection Refused: unknown reason.");

    // After the id comes one return code per requested filter. The codes 0–2 are granted QoS and
    // 0x80 is failure; any other code, such as 3, is malformed. At least one code must follow the
    // id.
    auto suback = decodeSuback(bytes({0x00, 0x07, 0x01, 0x80, 0x00, 0x02}));
    ASSERT_TRUE(suback.ok());
    EXPECT_EQ(suback.value.packetId, 7);
    EXPECT_THAT(suback.value.codes, ElementsAre(1, 0x80, 0, 2));
    EXPECT_EQ(decodeSuback("").err.text(), "malformed SUBACK: the packet ends inside the packet id");
    EXPECT_EQ(decodeSuback(bytes({0x00, 0x07})).err.text(), "malformed SUBACK: no return code");
    EXPECT_EQ(decodeSuback(bytes({0x00, 0x07, 0x03})).err.text(), "malformed SUBACK: return code 0x03");

    // Acknowledgement bodies are exactly 2 bytes holding a nonzero id, and 65535 is accepted.
    EXPECT_EQ(decodePuback(bytes({0xFF, 0xFF})).value, 65535);
    EXPECT_EQ(decodePubrel(bytes({0x00, 0x01})).value, 1);
    EXPECT_EQ(decodePuback(bytes({0x00, 0x00})).err.text(), "malformed PUBACK: packet id 0");
    EXPECT_EQ(decodePubrec(bytes({0x00})).err.text(), "malformed PUBREC: 1 bytes, expected 2");
    EXPECT_EQ(decodePubcomp(bytes({0, 1, 2})).err.text(), "malformed PUBCOMP: 3 bytes, expected 2");
    // PINGRESP has no body to return, so the result is just an error object, false on success.
    EXPECT_FALSE(decodePingresp(""));
    EXPECT_EQ(decodePingresp("x").text(), "malformed PINGRESP: 1 bytes, expected none");
}

// flags is the fixed header's low nibble, with QoS in bits 1–2: 0x2 is QoS 1, 0x4 is QoS 2 and 0x6
// is QoS 3. A packet id follows the topic only when QoS is above 0. payloadBytes is the total
// minus the topic and id. For the QoS 1 case that is 6 - 3 - 2 = 1.
TEST(Decode, PublishHead) {
    const struct {
        const char* name;
        unsigned flags;
        std::string body;
        std::string error;  // empty: a head
    } cases[] = {
        {"QoS 0", 0x0, bytes({0, 1, 't', 'p'}), ""},
        {"QoS 1", 0x2, bytes({0, 1, 't', 0, 9, 'p'}), ""},
        {"QoS 3", 0x6, bytes({0, 1, 't', 0, 9}), "malformed PUBLISH: QoS 3"},
        {"empty body", 0x0, "", "malformed PUBLISH: the packet ends inside the topic length"},
        {"topic past the end", 0x0, bytes({0, 5, 't'}),
         "malformed PUBLISH: the topic of 5 bytes runs past the end of the packet (3 bytes)"},
        {"id past the end", 0x2, bytes({0, 1, 't', 0}),
         "malformed PUBLISH: the topic of 1 bytes and the packet id run past the end of the packet (4 bytes)"},
        {"empty topic", 0x0, bytes({0, 0, 'p'}), "malformed PUBLISH: empty topic"},
        {"wildcard", 0x0, bytes({0, 1, '#'}), "malformed PUBLISH: wildcard in the topic"},
        {"bad UTF-8", 0x0, bytes({0, 1, 0xFF}), "malformed PUBLISH: the topic is not valid UTF-8"},
        {"packet id 0", 0x4, bytes({0, 1, 't', 0, 0}), "malformed PUBLISH: packet id 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The third argument is the packet's full remaining length. Passing the body's own size
        // means every byte is present, so an incomplete head is an error here.
        auto h = readPublishHead(c.flags, c.body, c.body.size());
        EXPECT_EQ(h.err.text(), c.error);
        if (c.error.empty()) {
            ASSERT_TRUE(h.value);
            EXPECT_EQ(h.value->topic, "t");
            EXPECT_EQ(h.value->payloadBytes, 1u);
        }
    }
    // A head not yet complete asks for more.
    auto partial = readPublishHead(0x2, bytes({0, 1, 't'}), 10);
    // Of 10 bytes, only the topic is present and the QoS 1 id is still missing. Since more bytes
    // are due, this is no error, just no head yet.
    EXPECT_TRUE(partial.ok());
    EXPECT_FALSE(partial.value);
}

// ---- the decoder ---------------------------------------------------------------------------

// Feeds the stream in pieces of `step` bytes; the events and the first error.
struct Fed {
    // events collects every feed's output, and err holds the first failure.
    std::vector<Event> events;
    Err err;
};
// substr clamps, so the final piece may be shorter than step. Feeding stops at the first error,
// leaving later bytes unfed.
Fed feedInSteps(Decoder& d, const std::string& stream, std::size_t step) {
    Fed f;
    for (std::size_t i = 0; i < stream.size() && !f.err; i += step)
        f.err = d.feed(std::string_view(stream).substr(i, step), f.events);
    return f;
}

// Reduces an event to one comparable string. Any event that is neither a Packet nor a Publish is
// taken to be a SkippedPublish.
std::string describe(const Event& e) {
    if (auto* p = std::get_if<Packet>(&e))
        return packetName(static_cast<unsigned>(p->type)) + ":" + std::to_string(p->body.size());
    if (auto* pub = std::get_if<Publish>(&e)) return "PUBLISH " + pub->head.topic + ":" + pub->payload;
    const auto& s = std::get<SkippedPublish>(e);
    return "SKIPPED " + s.head.topic + " id " + std::to_string(s.head.packetId) + ":" +
           std::to_string(s.head.payloadBytes);
}

// With limit 16, a 16-byte payload is delivered and a 17-byte one is reported only by its size.
// The bound applies to the payload, not the packet: the 20-byte topic gives 2 + 20 + 2 = 24
// remaining bytes and is still delivered. Steps run from one byte at a time up to the whole stream
// at once.
TEST(Decoder, SameEventsWhateverTheReads) {
    const std::size_t limit = 16;
    const std::string stream =
        bytes({0x20, 2, 0, 0}) +                                             // CONNACK
        encodePublish({"a", "small", 1, false, false, 1}) +                  // kept
        encodePublish({"big", std::string(17, 'x'), 2, false, false, 2}) +   // skipped
        encodePublish({std::string(20, 't'), "ok", 0, false, false, 0}) +    // long topic, small payload
        bytes({0xD0, 0}) +                                                   // PINGRESP
        encodePublish({"edge", std::string(16, 'y'), 0, false, false, 0}) +  // at the bound
        bytes({0x62, 2, 0, 2});                                              // PUBREL
    for (std::size_t step : {1u, 2u, 3u, 7u, 64u, 4096u}) {
        SCOPED_TRACE(step);
        Decoder d(limit);
        const Fed f = feedInSteps(d, stream, step);
        ASSERT_FALSE(f.err) << f.err.text();
        std::vector<std::string> seen;
        for (const auto& e : f.events) seen.push_back(describe(e));
        EXPECT_THAT(seen, ElementsAre("CONNACK:2", "PUBLISH a:small", "SKIPPED big id 2:17",
                                      "PUBLISH " + std::string(20, 't') + ":ok", "PINGRESP:0",
                                      "PUBLISH edge:" + std::string(16, 'y'), "PUBREL:2"));
        // An empty position means no partial packet is held once the stream ends on a packet
        // boundary.
        EXPECT_EQ(d.position(), "");
    }
}

// The header states the largest remaining length with QoS 1. The head is topic "t" and id 3, so
// the payload far exceeds the 256 KiB limit. It arrives in 1 MiB chunks, and no event may appear
// before its last byte.
TEST(Decoder, HugePublishIsSkippedWithoutBeingHeld) {
    Decoder d(256 * 1024);
    std::string header;
    putFixedHeader(header, PacketType::Publish, 0x2, kMaxRemainingLength);
    std::vector<Event> events;
    ASSERT_FALSE(d.feed(header + bytes({0, 1, 't', 0, 3}), events));
    const std::string chunk(1 << 20, 'z');
    // The remaining length already counts the 5 head bytes fed above: a 2-byte topic length, 1
    // topic byte and a 2-byte id.
    std::size_t left = kMaxRemainingLength - 5;
    while (left > 0) {
        const std::size_t n = std::min(left, chunk.size());
        ASSERT_FALSE(d.feed(std::string_view(chunk).substr(0, n), events));
        left -= n;
        if (left > 0) {
            EXPECT_TRUE(events.empty());
        }
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(describe(events[0]), "SKIPPED t id 3:" + std::to_string(kMaxRemainingLength - 5));
}

// Each stream is fed one byte at a time, so every fault is found at the byte that shows it.
// SUBACK's 0x81 0x80 0x04 decodes to 1 + 0 × 128 + 4 × 16384 = 65537, which is over the fixed
// 65536 bound whatever the decoder's limit. 0x90 0x01 is 16 + 128 = 144, and the topic length
// 0xFFFF is refused as soon as it is read.
TEST(Decoder, BrokenStreamsNameTheFault) {
    const struct {
        const char* name;
        std::string stream;
        std::string error;
    } cases[] = {
        {"reserved type 0", bytes({0x00, 0}), "reserved packet type 0 from the broker (0 bytes)"},
        {"reserved type 15", bytes({0xF0, 0}), "reserved packet type 15 from the broker (0 bytes)"},
        {"CONNECT", bytes({0x10, 0}), "unexpected CONNECT from the broker (0 bytes): only a client sends it"},
        {"PINGREQ", bytes({0xC0, 0}), "unexpected PINGREQ from the broker (0 bytes): only a client sends it"},
        {"long PUBACK", bytes({0x40, 3}), "malformed PUBACK: remaining length 3, expected 2"},
        {"short CONNACK", bytes({0x20, 1}), "malformed CONNACK: remaining length 1, expected 2"},
        {"PUBREL flags", bytes({0x60, 2}), "malformed PUBREL: fixed-header flags 0x0, expected 0x2"},
        {"PINGRESP with a body", bytes({0xD0, 1}), "malformed PINGRESP: remaining length 1, expected 0"},
        {"short SUBACK", bytes({0x90, 2}), "malformed SUBACK: remaining length 2, at least 3 expected"},
        {"SUBACK at the bound + 1", bytes({0x90, 0x81, 0x80, 0x04}),
         "oversized SUBACK: 65537 bytes, the bound is 65536"},
        {"varint of 5 bytes", bytes({0x30, 0x80, 0x80, 0x80, 0x80}),
         "malformed PUBLISH: remaining length longer than 4 bytes"},
        {"PUBLISH of 1 byte", bytes({0x30, 1, 0}), "malformed PUBLISH: the packet ends inside the topic length"},
        {"large PUBLISH, topic past the end", bytes({0x30, 0x90, 0x01, 0xFF, 0xFF}),
         "malformed PUBLISH: the topic of 65535 bytes runs past the end of the packet (144 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Decoder d(100);
        const Fed f = feedInSteps(d, c.stream, 1);
        EXPECT_EQ(f.err.text(), c.error);
        std::vector<Event> more;
        // After an error, every later feed fails again and produces nothing.
        EXPECT_TRUE(d.feed(bytes({0xD0, 0}), more)) << "a broken stream stays broken";
        EXPECT_TRUE(more.empty());
        // reset clears the failure, after which a valid PINGRESP gives exactly one event.
        d.reset();
        EXPECT_FALSE(d.feed(bytes({0xD0, 0}), more)) << "until a new connection";
        EXPECT_EQ(more.size(), 1u);
    }
}

// Limit 4 applies. After 0x30 only the header is partial. Then length 10 makes a 12-byte packet: 2
// header bytes and 10 body bytes. Once "/b" completes topic "a/b" at QoS 0 with no id, the payload
// is 10 - 5 = 5, above 4, so it is skipped. Position counts the bytes read, including the first
// payload byte. The id is reported as 0 because QoS 0 has none.
TEST(Decoder, PositionTellsWhereAStreamStopped) {
    Decoder d(4);
    std::vector<Event> events;
    EXPECT_EQ(d.position(), "");
    ASSERT_FALSE(d.feed(bytes({0x30}), events));
    EXPECT_EQ(d.position(), "in the middle of a fixed header (1 bytes)");
    ASSERT_FALSE(d.feed(bytes({10, 0, 3, 'a'}), events));
    EXPECT_EQ(d.position(), "in the middle of a PUBLISH packet (5 of 12 bytes)");
    ASSERT_FALSE(d.feed(bytes({'/', 'b', 'x'}), events));  // head done, payload above 4: skipped
    EXPECT_EQ(d.position(), "in the middle of a PUBLISH packet (8 of 12 bytes)");
    ASSERT_FALSE(d.feed(bytes({'x', 'x', 'x', 'x'}), events));
    EXPECT_EQ(d.position(), "");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(describe(events[0]), "SKIPPED a/b id 0:5");
}

}  // namespace
}  // namespace mp::mqtt
