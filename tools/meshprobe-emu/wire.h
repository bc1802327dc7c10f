// The master side of the pseudo-terminal: what the chip writes to the host,
// with the line faults (noise, split writes) applied to frames. Control bytes
// of the XMODEM receiver go out plainly.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ncp/link/frame.h"
#include "options.h"
#include "trace.h"

namespace mp::emu {

class Wire {
public:
    Wire(int masterFd, const FaultOptions& faults, Trace& trace);

    // One frame, with noise before it and split into pieces when asked.
    void sendFrame(const mp::ncp::Frame& frame);
    // Raw bytes ('C', ACK, NAK, CAN): always in one write.
    void sendRaw(const std::vector<std::uint8_t>& bytes);

private:
    bool writeAll(const std::uint8_t* data, std::size_t len);
    std::uint8_t noiseByte();

    int fd_;
    const FaultOptions& faults_;
    Trace& trace_;
    std::uint32_t noiseState_ = 0x2545F491u;  // fixed seed: runs repeat
};

// Sleeps without being cut short by a signal.
void sleepFor(std::chrono::milliseconds d);

// Writes len bytes to a non-blocking descriptor. When nobody reads the other
// end and its buffer is full, waits at most 1 s for room, then gives up
// rather than hang the chip. Returns how many bytes were not written.
std::size_t writeOrDrop(int fd, const std::uint8_t* data, std::size_t len);

}  // namespace mp::emu
