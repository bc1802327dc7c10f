// The firmware upload of a 256 KiB image over a pseudo-terminal to the
// emulated bootloader. Prints the time per block and what it costs above the
// mandatory 10 ms pause before each block.
#include <benchmark/benchmark.h>

#include "common/log.h"
#include "emulated_chip.h"
#include "ncp/firmware/xmodem.h"
#include "ncp/link/link.h"
#include "ncp/link/serial_port.h"
#include "ncp/link/vocabulary.h"

namespace {

void BM_Upload256KiB(benchmark::State& state) {
    mp::log::setLevel(mp::log::Level::Warning);
    std::vector<std::uint8_t> image(256 * 1024);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
    for (auto _ : state) {
        state.PauseTiming();
        mp::bench::EmulatedChip chip({"--status", "0x98", "--c-interval-ms", "100"});
        if (!chip.error.empty()) return state.SkipWithError(chip.error.c_str());
        auto dfu = chip.link->sendSyncAndLend(mp::ncp::Frame::request(mp::ncp::sig::SocDfuStart), 10);
        if (dfu.err) return state.SkipWithError(dfu.err.text().c_str());
        mp::ncp::PortLease& lease = dfu.value.lease;
        auto blocks = mp::ncp::calculateFrames(image);
        mp::ncp::XmodemOptions opts;
        opts.console = [](std::string_view) {};
        opts.blockPause = std::chrono::milliseconds(state.range(0));
        // Wait for the receiver's 'C' outside the measured part.
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        auto sent = mp::ncp::sendBin(lease, blocks.frames, opts);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        state.PauseTiming();
        if (sent) return state.SkipWithError(sent.text().c_str());
        const double perBlockMs =
            std::chrono::duration<double, std::milli>(elapsed).count() / static_cast<double>(blocks.frames.size());
        state.counters["blocks"] = static_cast<double>(blocks.frames.size());
        state.counters["ms_per_block"] = perBlockMs;
        state.counters["overhead_ms_per_block"] = perBlockMs - static_cast<double>(state.range(0));
        lease.end();
        state.ResumeTiming();
    }
}
// Argument: the pause before each block in ms (10 in the product; 0 shows
// the round trip alone).
BENCHMARK(BM_Upload256KiB)->Arg(10)->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
