/*
 * Writes the chip's output to the host's line. Frames can get leading noise bytes and be split
 * into paced pieces, while raw bytes go out whole. Every write goes through writeOrDrop, and any
 * dropped count is traced. One noise state drives both the noise count and the noise bytes, so the
 * noise depends on the order in which frames are sent.
 */
#include "wire.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace mp::emu {

void sleepFor(std::chrono::milliseconds d) {
    if (d.count() > 0) std::this_thread::sleep_for(d);  // restarts after EINTR
}

Wire::Wire(int masterFd, const FaultOptions& faults, Trace& trace) : fd_(masterFd), faults_(faults), trace_(trace) {}

std::uint8_t Wire::noiseByte() {
    for (;;) {
        // A 32-bit xorshift step: from the nonzero seed the state never reaches zero.
        noiseState_ ^= noiseState_ << 13;
        noiseState_ ^= noiseState_ >> 17;
        noiseState_ ^= noiseState_ << 5;
        auto b = static_cast<std::uint8_t>(noiseState_ & 0xFF);
        // A start-of-frame byte is drawn again, so noise never looks like a frame start to the
        // host.
        if (b != mp::ncp::kSof) return b;
    }
}

void Wire::sendFrame(const mp::ncp::Frame& frame) {
    std::vector<std::uint8_t> bytes = frame.toBytes();
    if (faults_.noise) {
        std::vector<std::uint8_t> noisy;
        // One to four noise bytes, chosen from the state as the previous frame left it.
        const std::size_t count = 1 + (noiseState_ % 4);
        for (std::size_t i = 0; i < count; ++i) noisy.push_back(noiseByte());
        noisy.insert(noisy.end(), bytes.begin(), bytes.end());
        bytes = std::move(noisy);
    }
    if (!faults_.split) {
        (void)writeAll(bytes.data(), bytes.size());
        return;
    }
    // Three bytes first (start, length, group), then two at a time, with a
    // pause between writes long enough for the host to read each piece.
    std::size_t pos = 0;
    std::size_t piece = 3;
    while (pos < bytes.size()) {
        const std::size_t n = std::min(piece, bytes.size() - pos);
        if (!writeAll(bytes.data() + pos, n)) return;
        pos += n;
        piece = 2;
        if (pos < bytes.size()) sleepFor(std::chrono::milliseconds(5));
    }
}

void Wire::sendRaw(const std::vector<std::uint8_t>& bytes) { (void)writeAll(bytes.data(), bytes.size()); }

bool Wire::writeAll(const std::uint8_t* data, std::size_t len) {
    const std::size_t dropped = writeOrDrop(fd_, data, len);
    if (dropped > 0) trace_.event("tx-dropped " + std::to_string(dropped));
    return dropped == 0;
}

std::size_t writeOrDrop(int fd, const std::uint8_t* data, std::size_t len) {
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = ::write(fd, data + done, len - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A full buffer waits up to 1000 ms for room. A timeout, another error or a zero-byte
        // write ends the loop, and the rest counts as dropped.
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 1000) > 0) continue;
        }
        break;
    }
    return len - done;
}

}  // namespace mp::emu
