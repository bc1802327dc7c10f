// The broker a benchmark talks to: the one already listening on 127.0.0.1
// at MP_BENCH_BROKER_PORT (bench/side_by_side.sh starts one for all its
// figures), or else a mosquitto of the benchmark's own (tests/support).
// Main thread only.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "support/broker.h"

namespace mp::bench {

class BenchBroker {
public:
    BenchBroker() {
        if (const char* p = std::getenv("MP_BENCH_BROKER_PORT")) {
            port_ = std::atoi(p);
        } else {
            own_.emplace();
            port_ = own_->running() ? own_->port() : 0;
        }
    }
    bool running() const { return port_ > 0; }
    int port() const { return port_; }
    std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

private:
    std::optional<mp::test::Broker> own_;
    int port_ = 0;
};

}  // namespace mp::bench
