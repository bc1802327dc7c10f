// Where the process's random bytes come from (the message ids of the
// envelopes, version 4 UUIDs): the system's cryptographic source, unless the
// program sets another. A simulated run sets one seeded by its case, so that
// the same seed gives the same ids, and the same trace, byte for byte.
//
// Threads: set by the program before the first use; used on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace mp::random_source {

// Fills buf with random bytes; false when the source cannot deliver them.
using Source = std::function<bool(std::uint8_t* buf, std::size_t len)>;

// Fills buf from the process's source.
bool fill(std::uint8_t* buf, std::size_t len);

// The process's source from now on; empty: the system's again.
void use(Source source);

// The system's cryptographic source: getrandom(2) without waiting for the
// pool (early in boot start-up must not stall on it), then /dev/urandom.
bool systemSource(std::uint8_t* buf, std::size_t len);

}  // namespace mp::random_source
