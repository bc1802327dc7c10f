/*
 * Buffers host bytes across feed() calls; the caller drains it by calling next() until it returns
 * nothing, getting one frame or one decode error each time.
 */
#include "frame_parser.h"

#include <algorithm>

namespace mp::emu {

void FrameParser::feed(const std::uint8_t* data, std::size_t len) { buffer_.insert(buffer_.end(), data, data + len); }

std::optional<mp::Result<mp::ncp::Frame>> FrameParser::next() {
    buffer_.erase(buffer_.begin(), std::find(buffer_.begin(), buffer_.end(), mp::ncp::kSof));
    if (buffer_.size() < 5) return std::nullopt;
    // Byte 1 gives the data length and the frame spans it plus 5 bytes, so a 3 there means an
    // 8-byte frame.
    const std::size_t len = std::size_t{buffer_[1]} + 5;
    if (buffer_.size() < len) return std::nullopt;
    auto decoded = mp::ncp::fromBytes(buffer_.data(), len);
    if (decoded.err) {
        buffer_.erase(buffer_.begin());  // rescan behind the false start
    } else {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(len));
    }
    return decoded;
}

}  // namespace mp::emu
