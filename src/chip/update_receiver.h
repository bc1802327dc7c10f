// An XMODEM receiver outside the chip model that takes the bootloader's
// place during an update: the emulator's --receiver runs a program such as
// lrzsz's rx on a line of its own. The chip hands it the host's bytes while
// it is in its update mode, relays what it writes to the host, and counts
// the update as complete when it ends well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mp::chip {

class UpdateReceiver {
public:
    virtual ~UpdateReceiver() = default;
    // Starts it; false (traced by it) when it cannot be started: the chip
    // then stays in its application.
    virtual bool start() = 0;
    virtual bool active() const = 0;
    // Bytes the host wrote.
    virtual void feed(const std::uint8_t* data, std::size_t len) = 0;
    // What it wrote for the host since the last call. Once it has ended
    // (its last bytes collected), active() is false and complete() tells
    // whether the transfer succeeded.
    virtual std::vector<std::uint8_t> collect() = 0;
    virtual bool complete() const = 0;
};

}  // namespace mp::chip
