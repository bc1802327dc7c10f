// The filter between the broker and the MQTT client: packets pass unchanged,
// a PUBLISH whose payload is above the bound reaches the client without it,
// however the bytes are cut into reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zavo/inbound_guard.h"

namespace mp::zavo {
namespace {

// Encodes n as an MQTT remaining length, seven bits per byte with the low group first and the high
// bit set while more bytes follow; for 200, 200 % 128 = 72 leaves n = 1, so the bytes are 0xC8
// then 0x01.
std::string length(std::size_t n) {
    std::string out;
    do {
        auto b = static_cast<char>(n % 128);
        n /= 128;
        if (n > 0) b = static_cast<char>(b | 0x80);
        out += b;
    } while (n > 0);
    return out;
}

// Builds a complete PUBLISH: a two-byte big-endian topic length, the topic, a packet id only when
// qos > 0, then the payload, all behind a first byte with qos in bits 1–2 (qos 1 gives 0x32) and
// the body's encoded length.
std::string publish(int qos, const std::string& topic, int mid, const std::string& payload) {
    std::string body;
    body += static_cast<char>(topic.size() >> 8);
    body += static_cast<char>(topic.size() & 0xFF);
    body += topic;
    if (qos > 0) {
        body += static_cast<char>(mid >> 8);
        body += static_cast<char>(mid & 0xFF);
    }
    body += payload;
    return std::string(1, static_cast<char>(0x30 | (qos << 1))) + length(body.size()) + body;
}

// Gathers what the filter wrote toward the client, each drop it reported and whether it stopped
// passing bytes.
struct Fed {
    std::string out;
    std::vector<DroppedPublish> dropped;
    bool refused = false;
};

// The stream fed in reads of `chunk` bytes.
Fed feedInChunks(const std::string& stream, std::size_t chunk, std::size_t limit) {
    // A new filter per call, so every chunk size starts from an empty parse state.
    InboundFilter filter(limit);
    Fed fed;
    // substr clamps the last read, so the final chunk may be shorter than `chunk`.
    for (std::size_t at = 0; at < stream.size(); at += chunk)
        for (auto& d : filter.feed(std::string_view(stream).substr(at, chunk), fed.out)) fed.dropped.push_back(d);
    fed.refused = filter.refused();
    return fed;
}

TEST(InboundFilter, LargePayloadsAreKeptFromTheClientWhateverTheReads) {
    const std::size_t limit = 100;
    const std::string pingresp("\xd0\x00", 2);
    const std::string connack("\x20\x02\x00\x00", 4);
    const std::string small = publish(1, "a/b", 7, "hello");
    const std::string largeQos1 = publish(1, "pt:j1/mt:cmd/rt:ad", 0x0102, std::string(300, 'x'));
    const std::string largeQos0 = publish(0, "t", 0, std::string(200, 'y'));
    const std::string longTopic = publish(1, std::string(150, 'l'), 9, "ten bytes!");  // packet above, payload below
    const std::string atTheLimit = publish(1, "e", 3, std::string(limit, 'z'));
    const std::string stream = connack + small + largeQos1 + pingresp + largeQos0 + longTopic + atTheLimit + small;

    // The two oversized publishes arrive with topic and packet id kept but no payload, so their
    // remaining length is re-encoded; atTheLimit shows a payload equal to the bound still passes,
    // and longTopic that the bound applies to the payload, not the packet.
    const std::string expected = connack + small + publish(1, "pt:j1/mt:cmd/rt:ad", 0x0102, "") + pingresp +
                                 publish(0, "t", 0, "") + longTopic + atTheLimit + small;
    // Reads of 1, 2 and 3 bytes split fixed headers and length bytes across calls; 4096 hands over
    // the whole stream at once.
    for (std::size_t chunk :
         {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{64}, std::size_t{4096}}) {
        SCOPED_TRACE(chunk);
        const Fed fed = feedInChunks(stream, chunk, limit);
        EXPECT_EQ(fed.out, expected);
        ASSERT_EQ(fed.dropped.size(), 2u);
        EXPECT_EQ(fed.dropped[0].topic, "pt:j1/mt:cmd/rt:ad");
        EXPECT_EQ(fed.dropped[0].mid, 0x0102);
        EXPECT_EQ(fed.dropped[0].payloadBytes, 300u);
        EXPECT_EQ(fed.dropped[1].topic, "t");
        EXPECT_EQ(fed.dropped[1].mid, 0);
        EXPECT_EQ(fed.dropped[1].payloadBytes, 200u);
        EXPECT_FALSE(fed.refused);
    }
}

TEST(InboundFilter, OversizedPacketOfAnotherKindEndsThePassage) {
    // A SUBACK whose 200 bytes exceed the bound of 100 cannot be trimmed like a payload, so
    // nothing from it onward reaches the client and the filter reports itself refused.
    const std::string suback = "\x90" + length(200) + std::string(200, '\x01');
    const Fed fed = feedInChunks(publish(0, "a", 0, "x") + suback + publish(0, "a", 0, "y"), 5, 100);
    EXPECT_EQ(fed.out, publish(0, "a", 0, "x"));
    EXPECT_TRUE(fed.refused);
}

TEST(InboundFilter, MalformedLargePublishPassesForTheClientToRefuse) {
    // The topic's length says more than the packet holds.
    std::string bad = "\x30" + length(150) + std::string("\xff\xff", 2) + std::string(148, 'q');
    // With the topic length 0xFFFF the payload cannot be located, so the packet passes whole and
    // no drop is reported.
    const Fed fed = feedInChunks(bad, 10, 100);
    EXPECT_EQ(fed.out, bad);
    EXPECT_TRUE(fed.dropped.empty());
    // A fifth byte of remaining length is no MQTT: the rest passes as it is.
    const std::string noMqtt("\x30\xff\xff\xff\xff\x01zz", 8);
    EXPECT_EQ(feedInChunks(noMqtt, 3, 100).out, noMqtt);
}

}  // namespace
}  // namespace mp::zavo
