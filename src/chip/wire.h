// What the chip sends to the host, with the line faults applied to frames
// (noise before them, split writes with pauses between the pieces). Control
// bytes of the XMODEM receiver go out plainly, in one write.
//
// Everything sent is stamped with the chip's work time (work_time.h) and
// handed to the host line once the driver's clock reaches the stamp
// (flush()); deadline() tells the driver when the next piece is due. A piece
// the line cannot take is dropped and traced ("tx-dropped N"), and the rest
// of its frame with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "chip/host_line.h"
#include "chip/options.h"
#include "chip/trace.h"
#include "chip/work_time.h"
#include "ncp/link/frame.h"

namespace mp::chip {

class Wire {
public:
    Wire(HostLine& line, const FaultOptions& faults, Trace& trace, WorkTime& time);

    // One frame, with noise before it and split into pieces when asked.
    void sendFrame(const mp::ncp::Frame& frame);
    // Raw bytes ('C', ACK, NAK, CAN, an external receiver's bytes): one write.
    void sendRaw(const std::vector<std::uint8_t>& bytes);

    // Hands the line every piece due by `now`.
    void flush(loop::TimePoint now);
    // When the next piece is due; nothing when none waits.
    std::optional<loop::TimePoint> deadline() const;

private:
    struct Piece {
        loop::TimePoint at;
        std::vector<std::uint8_t> bytes;
        std::uint64_t frame = 0;  // the frame it belongs to; 0 for raw bytes
    };

    void queue(std::vector<std::uint8_t> bytes, std::uint64_t frame);
    std::uint8_t noiseByte();

    HostLine& line_;
    const FaultOptions& faults_;
    Trace& trace_;
    WorkTime& time_;
    std::deque<Piece> pending_;
    std::uint64_t frames_ = 0;
    std::uint64_t droppedFrame_ = 0;  // a frame whose piece was dropped: its later pieces go too
    std::uint32_t noiseState_;
};

}  // namespace mp::chip
