// From the chip's answer to the DFU start to the first XMODEM block on the
// line, against the emulated bootloader over a pseudo-terminal. The port is
// lent right behind the answer with whatever the reader had already
// received, so the receiver's first 'C' is never lost: the first block
// follows after the 10 ms pause whatever the receiver's pace. Cases: a 'C'
// in its own write right after the answer, repeated every second (as many
// bootloaders do); a 'C' in the same write as the answer, repeated every
// 10 s (as lrzsz's rx does).
#include <benchmark/benchmark.h>

#include <chrono>

#include "common/log.h"
#include "emulated_chip.h"
#include "ncp/firmware/xmodem.h"
#include "ncp/link/link.h"
#include "ncp/link/serial_port.h"
#include "ncp/link/vocabulary.h"

namespace {

using Clock = std::chrono::steady_clock;

// The lent port, noting when the first block is written.
class FirstBlockClock final : public mp::ncp::Port {
public:
    explicit FirstBlockClock(mp::ncp::Port& inner) : inner_(inner) {}
    mp::ncp::ReadOutcome read(std::uint8_t* buf, std::size_t cap,
                              std::optional<std::chrono::milliseconds> bound) override {
        return inner_.read(buf, cap, bound);
    }
    mp::Result<std::size_t> write(const std::uint8_t* data, std::size_t len) override {
        if (len == mp::ncp::kXmodemBlockSize && !first) first = Clock::now();
        return inner_.write(data, len);
    }
    mp::Err close() override { return {}; }
    void wake() override { inner_.wake(); }
    std::optional<Clock::time_point> first;

private:
    mp::ncp::Port& inner_;
};

void BM_DfuAnswerToFirstBlock(benchmark::State& state) {
    mp::log::setLevel(mp::log::Level::Warning);
    const bool glued = state.range(0) != 0;
    const std::vector<std::uint8_t> image(4 * 128, 0x5A);
    double worstMs = 0, sumMs = 0;
    int runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::string> args = {"--status", "0x98", "--c-interval-ms", glued ? "10000" : "1000"};
        if (glued) args.push_back("--c-with-dfu-answer");
        mp::bench::EmulatedChip chip(args);
        if (!chip.error.empty()) return state.SkipWithError(chip.error.c_str());
        auto blocks = mp::ncp::calculateFrames(image);
        mp::ncp::XmodemOptions opts;
        opts.console = [](std::string_view) {};
        state.ResumeTiming();
        auto dfu = chip.link->sendSyncAndLend(mp::ncp::Frame::request(mp::ncp::sig::SocDfuStart), 10);
        const auto answered = Clock::now();
        if (dfu.err) return state.SkipWithError(dfu.err.text().c_str());
        FirstBlockClock clock(dfu.value.lease);
        auto sent = mp::ncp::sendBin(clock, blocks.frames, opts);
        state.PauseTiming();
        if (sent) return state.SkipWithError(sent.text().c_str());
        if (!clock.first) return state.SkipWithError("no block was written");
        const double ms = std::chrono::duration<double, std::milli>(*clock.first - answered).count();
        worstMs = std::max(worstMs, ms);
        sumMs += ms;
        ++runs;
        dfu.value.lease.end();
        state.ResumeTiming();
    }
    state.counters["answer_to_first_block_ms"] = sumMs / runs;
    state.counters["worst_ms"] = worstMs;
}
// Argument: 0 for a 'C' of its own every second, 1 for a 'C' glued to the
// answer and repeated every 10 s.
BENCHMARK(BM_DfuAnswerToFirstBlock)->Arg(0)->Arg(1)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
