// The chip's side of the serial line: where the bytes it sends to the host
// go. The emulator writes them to its pseudo-terminal; the simulation's
// serial device carries them to the host at the line's speed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mp::chip {

class HostLine {
public:
    virtual ~HostLine() = default;
    // Sends len bytes; returns how many could not be sent (a host that does
    // not read its line), which the chip traces and drops.
    virtual std::size_t write(const std::uint8_t* data, std::size_t len) = 0;
};

}  // namespace mp::chip
