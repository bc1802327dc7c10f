// Cuts the bytes the host writes into NCP frames. Bytes before a start byte
// are dropped; a frame that fails to decode costs only its start byte, so
// that a false start in garbage cannot swallow the real frame behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.h"
#include "ncp/frame.h"

namespace mp::emu {

class FrameParser {
public:
    void feed(const std::uint8_t* data, std::size_t len);
    // The next complete frame, or its decode error; nothing while more bytes
    // are needed.
    std::optional<mp::Result<mp::ncp::Frame>> next();
    void clear() { buffer_.clear(); }
    // Hands out the bytes not yet used (the chip changed modes behind a frame).
    std::vector<std::uint8_t> take() {
        std::vector<std::uint8_t> rest;
        rest.swap(buffer_);
        return rest;
    }

private:
    std::vector<std::uint8_t> buffer_;
};

}  // namespace mp::emu
