// Cuts a byte stream into NCP frames: bytes in, frames and the leftover out.
// Pure computation, no I/O; used by one thread at a time (its owner's).
//
// The rule (Resync::AfterRead), as the link reads the co-processor's line:
// after each read, the bytes before the first start byte (0xAA) are dropped;
// then, while the head of the buffer holds a complete frame (5 bytes, and as
// many as its length byte announces), that many bytes are cut off as one
// frame, whatever decoding makes of them. 0xAA is not escaped, so a stray
// 0xAA in noise is taken as a frame start, and its length byte decides how
// many bytes (up to 260, real frames included) go with it; after a frame the
// next one is expected to follow at once. An incomplete frame and any bytes
// behind the last frame wait for the next read.
//
// Resync::AtEveryFrame is the other end's view (the emulated chip): it looks
// for a start byte before every frame, and a frame that fails to decode costs
// only its start byte, so a false start cannot swallow the frames behind it.
//
// Bound: an owner that calls next() until it gives nothing after each
// append() keeps at most one incomplete frame (under 260 bytes) between
// reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/result.h"
#include "ncp/link/frame.h"

namespace mp::ncp {

enum class Resync { AfterRead, AtEveryFrame };

class FrameReader {
public:
    explicit FrameReader(Resync rule = Resync::AfterRead) : rule_(rule) {}

    // The bytes of one read; whatever stands before the first start byte is
    // dropped.
    void append(const std::uint8_t* data, std::size_t len);
    void append(const Bytes& bytes) { append(bytes.data(), bytes.size()); }

    // Cuts off the frame at the head: the decoded frame, or the decoding
    // error together with what decoding returned (the frame after a checksum
    // mismatch, the empty frame otherwise). Nothing while the head holds no
    // complete frame.
    std::optional<Result<Frame>> next();

    // The bytes not yet cut into frames, handed out; the reader is empty after.
    Bytes take();
    std::size_t buffered() const { return buffer_.size(); }

private:
    void dropToStart();
    bool complete() const;

    Resync rule_;
    Bytes buffer_;
};

}  // namespace mp::ncp
