// The emulator's event trace: one line per event, appended to a file so that
// tests can check what reached the chip ("request 0x0000", "block 3 ack",
// "eot", "ack-received", ...). docs/emulator.md lists the events.
#pragma once

#include <string>
#include <string_view>

namespace mp::emu {

class Trace {
public:
    Trace(const std::string& path, bool echo);
    ~Trace();
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    // Appends one line with one write, so a reader never sees half a line.
    void event(std::string_view line);

private:
    int fd_ = -1;
    bool echo_ = false;  // also on standard error
};

std::string hexByte(unsigned v);  // 0x06

}  // namespace mp::emu
