// The receive side: cuts the broker's byte stream into packets.
//
// Reads each packet's fixed header first, so its kind and size are known and
// checked before anything of its body is held: a packet the broker never
// sends to a client, a size that does not fit its kind, or wrong
// fixed-header flags end the stream with an error naming what was wrong. A
// PUBLISH whose payload is above the payload bound has its head (topic,
// packet id) read and its payload skipped as it arrives, never held; it is
// reported as a SkippedPublish, so the session still acknowledges it. Every
// other packet is held whole, at most the payload bound plus its head, or
// kControlLimit for a SUBACK.
//
// Pure: bytes in, packets out, no input or output. Threads: one owner (the
// session's network thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "mqtt/publish.h"
#include "mqtt/wire.h"

namespace mp::mqtt {

// A SUBACK carries one byte per topic of the request; none of ours comes near.
inline constexpr std::size_t kControlLimit = 64 * 1024;

// A packet of another kind than PUBLISH, held whole for its own decoder
// (connect.h, subscribe.h, publish.h, qos2.h, ping.h).
struct Packet {
    PacketType type{};
    unsigned flags = 0;
    std::string body;
};
// A PUBLISH with its payload.
struct Publish {
    PublishHead head;
    std::string payload;
};
// A PUBLISH whose payload (head.payloadBytes) was above the bound: read and
// thrown away.
struct SkippedPublish {
    PublishHead head;
};
using Event = std::variant<Packet, Publish, SkippedPublish>;

class Decoder {
public:
    explicit Decoder(std::size_t payloadLimit) : limit_(payloadLimit) {}

    // Takes the next bytes of the stream and appends the packets they
    // complete, in order. An error when the stream is broken; the decoder
    // then refuses everything until reset().
    Err feed(std::string_view bytes, std::vector<Event>& out);

    // For the text of a connection that ends: empty between packets,
    // otherwise where the stream stopped ("in the middle of a PUBLISH packet
    // (120 of 300 bytes)").
    std::string position() const;

    // A new connection: forget everything.
    void reset();

private:
    enum class State { Header, Body, PublishHead, PublishPayload, Skip, Broken };

    Err headerDone(std::vector<Event>& out);
    Err fail(Err err);
    void packetDone();

    const std::size_t limit_;
    State state_ = State::Header;
    std::string header_;  // the fixed header so far (at most 5 bytes)
    FixedHeader fh_;
    std::string body_;      // Body: the body so far; PublishHead: the head so far
    PublishHead head_;      // PublishPayload, Skip: the PUBLISH's head
    std::string payload_;   // PublishPayload: the payload so far
    std::size_t left_ = 0;  // PublishPayload, Skip: payload bytes still to come
};

}  // namespace mp::mqtt
