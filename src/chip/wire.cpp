/*
 * Turns what the chip sends into pieces queued with time stamps, and hands them to the host line
 * once the driver's clock reaches each stamp. sendFrame adds noise and splits frames when the
 * faults ask for it, while sendRaw queues its bytes in one piece. Both take their stamp from the
 * shared work time, so a pause between split pieces also pushes back everything queued after it.
 * flush drains the queue in order, and when the line drops bytes of a frame it skips the rest of
 * that frame.
 */
#include "chip/wire.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

namespace mp::chip {
namespace {

// The pause between the pieces of a split frame: long enough for the host
// to read each piece on its own.
constexpr std::chrono::milliseconds kSplitPause{5};

}  // namespace

Wire::Wire(HostLine& line, const FaultOptions& faults, Trace& trace, WorkTime& time)
    : line_(line), faults_(faults), trace_(trace), time_(time), noiseState_(faults.noiseSeed | 1u) {}

std::uint8_t Wire::noiseByte() {
    for (;;) {
        noiseState_ ^= noiseState_ << 13;
        noiseState_ ^= noiseState_ >> 17;
        noiseState_ ^= noiseState_ << 5;
        auto b = static_cast<std::uint8_t>(noiseState_ & 0xFF);
        // The start byte is skipped so noise can never look like the start of a frame.
        if (b != mp::ncp::kSof) return b;
    }
}

void Wire::sendFrame(const mp::ncp::Frame& frame) {
    std::vector<std::uint8_t> bytes = frame.toBytes();
    if (faults_.noise) {
        std::vector<std::uint8_t> noisy;
        // This sends 1 to 4 noise bytes, chosen from the state before they are drawn: a state of 7
        // gives 4.
        const std::size_t count = 1 + (noiseState_ % 4);
        for (std::size_t i = 0; i < count; ++i) noisy.push_back(noiseByte());
        noisy.insert(noisy.end(), bytes.begin(), bytes.end());
        bytes = std::move(noisy);
    }
    const std::uint64_t id = ++frames_;
    if (!faults_.split) {
        queue(std::move(bytes), id);
        return;
    }
    // Three bytes first (start, length, group), then two at a time.
    std::size_t pos = 0;
    // A 7-byte frame goes out as 3, 2 and 2 bytes, with two pauses between them.
    std::size_t piece = 3;
    while (pos < bytes.size()) {
        const std::size_t n = std::min(piece, bytes.size() - pos);
        queue(std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                                        bytes.begin() + static_cast<std::ptrdiff_t>(pos + n)),
              id);
        pos += n;
        piece = 2;
        if (pos < bytes.size()) time_.pause(kSplitPause);
    }
}

void Wire::sendRaw(const std::vector<std::uint8_t>& bytes) { queue(bytes, 0); }

void Wire::queue(std::vector<std::uint8_t> bytes, std::uint64_t frame) {
    pending_.push_back(Piece{time_.at(), std::move(bytes), frame});
}

void Wire::flush(loop::TimePoint now) {
    while (!pending_.empty() && pending_.front().at <= now) {
        Piece piece = std::move(pending_.front());
        pending_.pop_front();
        // Raw bytes have frame 0 and are never skipped here.
        if (piece.frame != 0 && piece.frame == droppedFrame_) continue;
        const std::size_t dropped = line_.write(piece.bytes.data(), piece.bytes.size());
        if (dropped == 0) continue;
        trace_.event("tx-dropped " + std::to_string(dropped));
        // Later pieces of this frame are then skipped above.
        droppedFrame_ = piece.frame;
    }
}

std::optional<loop::TimePoint> Wire::deadline() const {
    if (pending_.empty()) return std::nullopt;
    return pending_.front().at;
}

}  // namespace mp::chip
