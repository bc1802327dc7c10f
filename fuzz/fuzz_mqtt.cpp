// The MQTT decoder on arbitrary byte streams, cut into reads as the input
// says, and the decoders of every packet kind on what it cuts out. Checks
// what the session relies on: a kept payload is never above the bound, a
// skipped one always is, every PUBLISH has a valid topic, and a kept
// PUBLISH encodes and decodes back to itself.
//
// Input: one byte choosing the payload bound (times 4), then chunks, each a
// length byte followed by that many bytes: one read from the socket each.
#include <cstdint>
#include <string>
#include <vector>

#include "mqtt/connect.h"
#include "mqtt/decoder.h"
#include "mqtt/ping.h"
#include "mqtt/publish.h"
#include "mqtt/qos2.h"
#include "mqtt/subscribe.h"
#include "mqtt/wire.h"

namespace mq = mp::mqtt;

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void checkPacket(const mq::Packet& p) {
    switch (p.type) {
        case mq::PacketType::Connack:
            (void)mq::decodeConnack(p.body);
            break;
        case mq::PacketType::Suback: {
            auto s = mq::decodeSuback(p.body);
            check(!s.ok() || s.value.codes.size() + 2 == p.body.size());
            check(p.body.size() <= mq::kControlLimit);
            break;
        }
        case mq::PacketType::Puback:
            (void)mq::decodePuback(p.body);
            break;
        case mq::PacketType::Pubrec:
            (void)mq::decodePubrec(p.body);
            break;
        case mq::PacketType::Pubrel:
            check(p.flags == 0x2);
            (void)mq::decodePubrel(p.body);
            break;
        case mq::PacketType::Pubcomp:
            (void)mq::decodePubcomp(p.body);
            break;
        case mq::PacketType::Pingresp:
            check(mq::decodePingresp(p.body).ok());
            break;
        case mq::PacketType::Unsuback:
            check(p.body.size() == 2);
            break;
        default:
            check(false);  // a kind the broker never sends got through
    }
}

void checkPublish(const mq::Publish& pub, std::size_t limit) {
    check(pub.payload.size() <= limit);
    check(pub.payload.size() == pub.head.payloadBytes);
    check(!pub.head.topic.empty() && mq::validMqttUtf8(pub.head.topic));
    check((pub.head.qos == 0) == (pub.head.packetId == 0));
    // Encoding what was read and reading it again gives the same message.
    const std::string again = mq::encodePublish(
        {pub.head.topic, pub.payload, pub.head.qos, pub.head.retain, pub.head.dup, pub.head.packetId});
    mq::Decoder d(limit);
    std::vector<mq::Event> events;
    check(d.feed(again, events).ok() && events.size() == 1);
    const auto* back = std::get_if<mq::Publish>(&events[0]);
    check(back && back->head.topic == pub.head.topic && back->payload == pub.payload &&
          back->head.packetId == pub.head.packetId && back->head.qos == pub.head.qos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t limit = static_cast<std::size_t>(data[0]) * 4;
    mq::Decoder decoder(limit);
    std::vector<mq::Event> events;
    std::size_t i = 1;
    while (i < size) {
        const std::size_t n = std::min<std::size_t>(data[i], size - i - 1);
        const std::string_view chunk(reinterpret_cast<const char*>(data + i + 1), n);
        i += 1 + n;
        events.clear();
        const mp::Err err = decoder.feed(chunk, events);
        for (const auto& e : events) {
            if (const auto* p = std::get_if<mq::Packet>(&e)) checkPacket(*p);
            if (const auto* pub = std::get_if<mq::Publish>(&e)) checkPublish(*pub, limit);
            if (const auto* s = std::get_if<mq::SkippedPublish>(&e)) check(s->head.payloadBytes > limit);
        }
        if (err) {
            check(!err.text().empty());
            std::vector<mq::Event> none;
            check(!decoder.feed("x", none).ok() && none.empty());
            return 0;
        }
        (void)decoder.position();
    }
    return 0;
}
