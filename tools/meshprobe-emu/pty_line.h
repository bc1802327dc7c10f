// The chip's side of the emulator's pseudo-terminal: the master, written
// without blocking. When nobody reads the other end and its buffer is full,
// a write waits at most 1 s for room, then gives up rather than hang the
// chip; the chip traces what was dropped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chip/host_line.h"

namespace mp::emu {

class PtyLine final : public chip::HostLine {
public:
    explicit PtyLine(int masterFd) : fd_(masterFd) {}
    std::size_t write(const std::uint8_t* data, std::size_t len) override;

private:
    int fd_;
};

// Writes len bytes to a non-blocking descriptor as above; returns how many
// bytes were not written.
std::size_t writeOrDrop(int fd, const std::uint8_t* data, std::size_t len);

}  // namespace mp::emu
