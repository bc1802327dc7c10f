/*
 * Cuts the broker's byte stream into Events with a state machine. checkFixedHeader vets each fixed
 * header before headerDone picks the next state. A PUBLISH small enough is buffered whole in
 * body_. A larger one goes through PublishHead, then PublishPayload or Skip, using head_ and
 * left_. packetDone returns to Header after each packet. Any error goes through fail, which leaves
 * the decoder Broken until reset.
 */
#include "mqtt/decoder.h"

#include <algorithm>

namespace mp::mqtt {

namespace {

// The size a packet the broker may send must have, checked on its fixed
// header alone; the error names what is wrong.
Err checkFixedHeader(const FixedHeader& h) {
    const std::string name = packetName(h.type);
    switch (static_cast<PacketType>(h.type)) {
        case PacketType::Publish:
            return {};
        case PacketType::Connack:
        case PacketType::Puback:
        case PacketType::Pubrec:
        case PacketType::Pubcomp:
        case PacketType::Unsuback:
        case PacketType::Pubrel: {
            // Of the packets checked here, only PUBREL must carry flags 0x2; the rest must carry
            // 0.
            const unsigned flags = h.type == static_cast<unsigned>(PacketType::Pubrel) ? 0x2 : 0x0;
            if (h.flags != flags)
                return error("malformed " + name + ": fixed-header flags 0x" + std::to_string(h.flags) +
                             ", expected 0x" + std::to_string(flags));
            if (h.remaining != 2)
                return error("malformed " + name + ": remaining length " + std::to_string(h.remaining) +
                             ", expected 2");
            return {};
        }
        case PacketType::Pingresp:
            if (h.flags != 0) return error("malformed PINGRESP: fixed-header flags 0x" + std::to_string(h.flags));
            if (h.remaining != 0)
                return error("malformed PINGRESP: remaining length " + std::to_string(h.remaining) + ", expected 0");
            return {};
        case PacketType::Suback:
            if (h.flags != 0) return error("malformed SUBACK: fixed-header flags 0x" + std::to_string(h.flags));
            if (h.remaining > kControlLimit)
                return error("oversized SUBACK: " + std::to_string(h.remaining) + " bytes, the bound is " +
                             std::to_string(kControlLimit));
            if (h.remaining < 3)
                return error("malformed SUBACK: remaining length " + std::to_string(h.remaining) +
                             ", at least 3 expected");
            return {};
        case PacketType::Connect:
        case PacketType::Subscribe:
        case PacketType::Unsubscribe:
        case PacketType::Pingreq:
        case PacketType::Disconnect:
            return error("unexpected " + name + " from the broker (" + std::to_string(h.remaining) +
                         " bytes): only a client sends it");
    }
    // Type values outside the cases above end up here, so any kind the enum does not list breaks
    // the stream too.
    return error(name + " from the broker (" + std::to_string(h.remaining) + " bytes)");
}

}  // namespace

Err Decoder::fail(Err err) {
    // The buffers are freed as well as cleared, so a broken stream holds no memory until reset().
    state_ = State::Broken;
    header_.clear();
    body_.clear();
    body_.shrink_to_fit();
    payload_.clear();
    payload_.shrink_to_fit();
    return err;
}

void Decoder::reset() {
    state_ = State::Header;
    header_.clear();
    body_.clear();
    body_.shrink_to_fit();
    payload_.clear();
    payload_.shrink_to_fit();
    left_ = 0;
}

void Decoder::packetDone() {
    state_ = State::Header;
    header_.clear();
    body_.clear();
    // Smaller capacity is kept for reuse by the next body. payload_ is not touched here because
    // each path that ends a packet has already moved it out.
    if (body_.capacity() > 4096) body_.shrink_to_fit();  // a large packet's memory goes back at once
}

Err Decoder::headerDone(std::vector<Event>& out) {
    if (Err err = checkFixedHeader(fh_)) return fail(std::move(err));
    if (static_cast<PacketType>(fh_.type) != PacketType::Publish) {
        // A zero-length body, such as a PINGRESP, is emitted now. The Body state only runs when
        // more input arrives, so otherwise the packet would wait for the next packet's first byte.
        if (fh_.remaining == 0) {
            out.push_back(Packet{static_cast<PacketType>(fh_.type), fh_.flags, {}});
            packetDone();
        } else {
            body_.reserve(fh_.remaining);
            state_ = State::Body;
        }
        return {};
    }
    // A PUBLISH small enough to hold whole; a larger one has its head read
    // first and then its payload kept or skipped by size.
    if (fh_.remaining <= limit_) {
        if (fh_.remaining < 2) return fail(error("malformed PUBLISH: the packet ends inside the topic length"));
        body_.reserve(fh_.remaining);
        state_ = State::Body;
    } else {
        state_ = State::PublishHead;
    }
    return {};
}

Err Decoder::feed(std::string_view in, std::vector<Event>& out) {
    // The Broken case runs even for empty input, so every feed after a failure returns the error.
    while (!in.empty() || state_ == State::Broken) {
        switch (state_) {
            case State::Broken:
                return error("the stream from the broker is broken");
            case State::Header: {
                // The header is taken one byte at a time and reparsed. An absent value with no
                // error means its length bytes are not complete yet.
                header_.push_back(in.front());
                in.remove_prefix(1);
                auto h = readFixedHeader(header_);
                if (h.err) return fail(std::move(h.err));
                if (!h.value) break;
                fh_ = *h.value;
                if (Err err = headerDone(out)) return err;
                break;
            }
            case State::Body: {
                // The count is capped at what this packet still lacks, so bytes of the next packet
                // stay in `in` for the next loop turn.
                const std::size_t n = std::min(in.size(), fh_.remaining - body_.size());
                body_.append(in.substr(0, n));
                in.remove_prefix(n);
                if (body_.size() < fh_.remaining) break;
                if (static_cast<PacketType>(fh_.type) == PacketType::Publish) {
                    auto head = readPublishHead(fh_.flags, body_, fh_.remaining);
                    if (head.err) return fail(std::move(head.err));
                    Publish p{std::move(*head.value), std::move(body_)};
                    // The payload reuses the body's buffer with the head cut off the front, rather
                    // than copying into a new string.
                    p.payload.erase(0, p.head.headBytes);
                    out.push_back(std::move(p));
                    // The moved-from string is reset to a known empty state before packetDone
                    // clears it.
                    body_ = std::string();
                } else {
                    out.push_back(Packet{static_cast<PacketType>(fh_.type), fh_.flags, std::move(body_)});
                    body_ = std::string();
                }
                packetDone();
                break;
            }
            case State::PublishHead: {
                // Two bytes give the topic's length, and with it the head's.
                const std::size_t want = body_.size() < 2 ? 2 : head_.headBytes;
                const std::size_t n = std::min(in.size(), want - body_.size());
                body_.append(in.substr(0, n));
                in.remove_prefix(n);
                // readPublishHead is called after every chunk. Once the two length bytes are in,
                // it already rejects a topic that runs past the packet, before the rest of the
                // head is read.
                auto head = readPublishHead(fh_.flags, body_, fh_.remaining);
                if (head.err) return fail(std::move(head.err));
                if (!head.value) {
                    if (body_.size() == 2) {
                        const std::size_t topicLen =
                            (static_cast<std::size_t>(static_cast<std::uint8_t>(body_[0])) << 8) |
                            static_cast<std::uint8_t>(body_[1]);
                        // This must agree with readPublishHead's head size, since it decides how
                        // many bytes are read into body_ next.
                        head_.headBytes = 2 + topicLen + (((fh_.flags >> 1) & 3) > 0 ? 2 : 0);
                    }
                    break;
                }
                head_ = std::move(*head.value);
                body_.clear();
                body_.shrink_to_fit();
                left_ = head_.payloadBytes;
                // The payload is held only when it fits limit_; otherwise it is counted down and
                // discarded in Skip.
                if (head_.payloadBytes <= limit_) {
                    payload_.reserve(head_.payloadBytes);
                    state_ = State::PublishPayload;
                } else {
                    state_ = State::Skip;
                }
                // An empty payload is finished at once, for the same reason as an empty body in
                // headerDone.
                if (left_ == 0) {
                    out.push_back(Publish{std::move(head_), std::move(payload_)});
                    payload_ = std::string();
                    packetDone();
                }
                break;
            }
            case State::PublishPayload:
            case State::Skip: {
                const std::size_t n = std::min(in.size(), left_);
                // Skip consumes and counts bytes without keeping them, so memory stays bounded
                // however large the payload is.
                if (state_ == State::PublishPayload) payload_.append(in.substr(0, n));
                in.remove_prefix(n);
                left_ -= n;
                if (left_ > 0) break;
                if (state_ == State::PublishPayload) {
                    out.push_back(Publish{std::move(head_), std::move(payload_)});
                    payload_ = std::string();
                } else {
                    // The head alone is reported, so the session can still acknowledge the packet
                    // id.
                    out.push_back(SkippedPublish{std::move(head_)});
                }
                // The head is cleared here so the next PublishHead starts without the previous
                // packet's headBytes.
                head_ = PublishHead{};
                packetDone();
                break;
            }
        }
    }
    return {};
}

std::string Decoder::position() const {
    if (state_ == State::Header && header_.empty()) return {};
    if (state_ == State::Header)
        return "in the middle of a fixed header (" + std::to_string(header_.size()) + " bytes)";
    const std::size_t total = fh_.size + fh_.remaining;
    std::size_t got = fh_.size;
    switch (state_) {
        case State::Body:
        case State::PublishHead:
            got += body_.size();
            break;
        case State::PublishPayload:
        case State::Skip:
            // left_ counts only payload bytes, so this includes the head. Example: fixed header 2,
            // remaining 298, left_ 180 gives 2 + 118 = 120 of 300 bytes.
            got += fh_.remaining - left_;
            break;
        default:
            break;
    }
    return "in the middle of a " + packetName(fh_.type) + " packet (" + std::to_string(got) + " of " +
           std::to_string(total) + " bytes)";
}

}  // namespace mp::mqtt
