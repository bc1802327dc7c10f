// The simulated world's one source of choices. Everything a case draws (its
// scenario, its faults and their moments, how the line cuts the bytes it
// carries, which of several ready descriptors poll() reports) comes from
// one generator seeded with the case's seed, so a seed is a case: the same
// seed gives the same run, byte for byte.
//
// xoshiro256** seeded through splitmix64: small, fast, and the same on
// every platform (the standard library's distributions are not).
#pragma once

#include <cstdint>

#include "loop/clock.h"

namespace mp::sim {

class Random {
public:
    explicit Random(std::uint64_t seed) {
        for (auto& word : s_) {
            seed += 0x9E3779B97F4A7C15ull;
            std::uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            word = z ^ (z >> 31);
        }
    }

    std::uint64_t next() {
        const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
        const std::uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }

    // A number in [0, n); 0 when n is 0.
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
    // A number in [lo, hi].
    std::uint64_t between(std::uint64_t lo, std::uint64_t hi) { return lo + below(hi - lo + 1); }
    // True `num` times in `den`.
    bool chance(std::uint64_t num, std::uint64_t den) { return below(den) < num; }
    // A duration in [lo, hi], to the nanosecond.
    loop::Duration within(loop::Duration lo, loop::Duration hi) {
        return lo + loop::Duration(
                        static_cast<loop::Duration::rep>(below(static_cast<std::uint64_t>((hi - lo).count()) + 1)));
    }

private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t s_[4] = {};
};

}  // namespace mp::sim
