#include "ncp/link/frame_reader.h"

#include <algorithm>
#include <utility>

namespace mp::ncp {

void FrameReader::append(const std::uint8_t* data, std::size_t len) {
    buffer_.insert(buffer_.end(), data, data + len);
    dropToStart();
}

void FrameReader::dropToStart() { buffer_.erase(buffer_.begin(), std::find(buffer_.begin(), buffer_.end(), kSof)); }

bool FrameReader::complete() const { return buffer_.size() >= 5 && buffer_.size() >= std::size_t{buffer_[1]} + 5; }

std::optional<Result<Frame>> FrameReader::next() {
    if (rule_ == Resync::AtEveryFrame) dropToStart();
    if (!complete()) return std::nullopt;
    const std::size_t len = std::size_t{buffer_[1]} + 5;
    Result<Frame> decoded = fromBytes(buffer_.data(), len);
    // The link's rule consumes the announced length either way; the other
    // end's gives up only the false start byte and looks again behind it.
    const std::size_t used = decoded.err && rule_ == Resync::AtEveryFrame ? 1 : len;
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(used));
    return decoded;
}

Bytes FrameReader::take() { return std::exchange(buffer_, {}); }

}  // namespace mp::ncp
