// The agent's longest lives in the simulated world, in real time: Start's
// 285 s of broker retries against a broker that is down, the 90 s wait
// before the second discovery, and a 2 MiB image sent at 115200 baud with
// the 10 ms pause before each block. Each is one whole case of
// meshprobe-sim (a forked child running the shipped start-up on virtual
// time), timed from the fork to the parent's verdict. The virtual time the
// case covered is printed beside it (counter "virtual_s"), and so are the
// invariants it broke ("violations", which must be 0).
#include <benchmark/benchmark.h>

#include <chrono>

#include "app/startup.h"
#include "sim/case_runner.h"
#include "sim/invariants.h"

namespace {

using namespace mp::sim;

Scenario quiet(std::uint64_t seed) {
    Scenario s;
    s.seed = seed;
    s.args = {"-d", s.devicePath};
    return s;
}

void live(benchmark::State& state, void (*shape)(Scenario&)) {
    double virtualSeconds = 0;
    std::size_t violations = 0;
    std::uint64_t seed = 1;
    for (auto _ : state) {
        CaseOptions options;
        options.adjust = [shape](Scenario& s) {
            s = quiet(s.seed);
            shape(s);
        };
        const CaseRecord r = runCase(
            seed++,
            [](int argc, char** argv, mp::loop::Clock& clock, mp::loop::Descriptors& d,
               const mp::app::Settings& settings) { return mp::app::run(argc, argv, clock, d, settings); },
            options);
        virtualSeconds = static_cast<double>(r.state.elapsedNs) / 1e9;
        violations += checkCase(r).size();
    }
    state.counters["virtual_s"] = virtualSeconds;
    state.counters["violations"] = static_cast<double>(violations);
}

void BrokerRetries(benchmark::State& state) {
    live(state, [](Scenario& s) {
        s.brokerDownAtStart = true;
        s.brokerUpAt = std::chrono::hours(1);
    });
}

void NinetySecondWait(benchmark::State& state) {
    live(state, [](Scenario& s) {
        s.chipKind = Scenario::Chip::OtherVersion;
        s.chip.fw = {1, 2, 4};
    });
}

void TwoMegabyteImage(benchmark::State& state) {
    live(state, [](Scenario& s) {
        s.chipKind = Scenario::Chip::NoImage;
        s.chip.status = 0x98;
        s.receiver = ReceiverKind::Ready;
        s.firmware.program = 2 * 1024 * 1024 - 6400;  // with its tags, just under the agent's 2 MiB bound
    });
}

BENCHMARK(BrokerRetries)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(NinetySecondWait)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(TwoMegabyteImage)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
