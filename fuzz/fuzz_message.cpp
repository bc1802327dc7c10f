// The envelope decoder on arbitrary payloads, and writing what it decoded.
// What was written once reads back to the same text (the writer's output is
// a fixed point of read-then-write).
#include <string>

#include "zavo/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string payload(reinterpret_cast<const char*>(data), size);
    auto decoded = mp::zavo::NewMessageFromBytes(payload);
    auto written = mp::zavo::Marshal(decoded.value);
    if (!written.ok()) return 0;  // a value JSON cannot hold
    auto again = mp::zavo::NewMessageFromBytes(written.value);
    auto rewritten = mp::zavo::Marshal(again.value);
    if (!rewritten.ok() || rewritten.value != written.value) __builtin_trap();
    return 0;
}
