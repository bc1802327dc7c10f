// Where the chip model tells what happened to it: one event per line
// ("request 0x0000 {32 0 [] 54}", "block 3 ack", "eot", "ack-received", ...;
// docs/emulator.md lists them). The emulator appends them to its trace file;
// the simulation keeps them, stamped with its virtual time, in the trace of
// a case.
#pragma once

#include <string>
#include <string_view>

namespace mp::chip {

class Trace {
public:
    virtual ~Trace() = default;
    virtual void event(std::string_view line) = 0;
};

// Takes every event and keeps none.
class NoTrace final : public Trace {
public:
    void event(std::string_view) override {}
};

std::string hexByte(unsigned v);  // 0x06

}  // namespace mp::chip
