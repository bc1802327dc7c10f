// sendSync's round trip over a pseudo-terminal, against a raw write/read
// round trip on the same kind of line. The peer answers every 5-byte request
// with one 6-byte response frame; the difference is what the link costs
// (encoding, the handler table, the reader thread and the hand-over).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "common/log.h"
#include "ncp/link/link.h"
#include "ncp/link/serial_port.h"
#include "support/pty.h"

namespace {

const std::uint8_t kRequest[] = {0xAA, 0x00, 0x20, 0x00, 0x36};         // SoC ping
const std::uint8_t kResponse[] = {0xAA, 0x01, 0x20, 0x00, 0x00, 0x35};  // its answer

// Answers each request read on the master side; stops when told.
class Peer {
public:
    explicit Peer(int master) : master_(master), thread_([this] { loop(); }) {}
    ~Peer() {
        stop_ = true;
        thread_.join();
    }

private:
    void loop() {
        std::uint8_t buf[64];
        std::size_t have = 0;
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t n = ::read(master_, buf + have, sizeof buf - have);
            if (n <= 0) continue;
            have += static_cast<std::size_t>(n);
            while (have >= sizeof kRequest) {
                (void)!::write(master_, kResponse, sizeof kResponse);
                std::memmove(buf, buf + sizeof kRequest, have - sizeof kRequest);
                have -= sizeof kRequest;
            }
        }
    }
    int master_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_RawRoundTrip(benchmark::State& state) {
    mp::test::Pty pty;
    auto [port, err] = mp::ncp::SerialPort::open(pty.slavePath());
    if (err) return state.SkipWithError(err.text().c_str());
    std::unique_ptr<mp::ncp::SerialPort> owned(port);
    Peer peer(pty.master());
    std::uint8_t in[16];
    for (auto _ : state) {
        (void)owned->write(kRequest, sizeof kRequest);
        std::size_t got = 0;
        while (got < sizeof kResponse) got += owned->read(in + got, sizeof in - got).n;
    }
}
BENCHMARK(BM_RawRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SendSync(benchmark::State& state) {
    mp::log::setLevel(mp::log::Level::Info);  // as in the product without -v
    mp::test::Pty pty;
    auto [port, err] = mp::ncp::SerialPort::open(pty.slavePath());
    if (err) return state.SkipWithError(err.text().c_str());
    std::unique_ptr<mp::ncp::SerialPort> owned(port);
    Peer peer(pty.master());
    mp::ncp::Link link(*owned);
    link.startReader();
    const mp::ncp::Frame ping{0x20, 0x00, {}, 0};
    for (auto _ : state) {
        auto r = link.sendSync(ping, 10);
        if (r.err) return state.SkipWithError(r.err.text().c_str());
    }
}
BENCHMARK(BM_SendSync)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
