// A burst of commands into the adapter's messaging service, against a real
// mosquitto: every command the broker delivered must reach the consumer of
// the command hand-over point or be dropped with a warning that names its
// topic. Prints, per scenario, how many were delivered, dropped with a
// warning and lost silently (must be 0), the longest wait from publication
// to the consumer (or to the warning), and whether the connection held.
//
//   build/dev/bench/bench_receive_burst
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "adapter/messaging_service.h"
#include "common/log.h"
#include "support/broker.h"
#include "support/mqtt_peer.h"
#include "zavo/message.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Scenario {
    const char* name;
    int commands;
    std::optional<std::chrono::milliseconds> perCommand;  // none: nobody consumes
};

// What happened to each command, by its number (the last topic level).
class Outcome {
public:
    explicit Outcome(int n) : published_(n), delivered_(n), dropped_(n) {}

    void published(int i) { set(published_, i); }
    void delivered(int i) { set(delivered_, i); }
    void dropped(int i) { set(dropped_, i); }
    void lost() {
        std::lock_guard lock(mutex_);
        ++connectionLost_;
    }

    // Waits until every command is accounted for, or nothing changed for `idle`.
    void settle(std::chrono::milliseconds idle) {
        std::unique_lock lock(mutex_);
        while (accounted() < published_.size())
            if (!changed_.wait_for(lock, idle, [&, before = events_] { return events_ != before; })) break;
    }

    void print(const Scenario& s, Clock::duration publishing) {
        std::lock_guard lock(mutex_);
        int delivered = 0, dropped = 0, silent = 0, both = 0;
        Clock::duration longestDelivered{}, longestDropped{};
        for (std::size_t i = 0; i < published_.size(); ++i) {
            const auto& p = published_[i];
            const auto& d = delivered_[i];
            const auto& x = dropped_[i];
            if (d) {
                ++delivered;
                longestDelivered = std::max(longestDelivered, *d - *p);
            }
            if (x) {
                ++dropped;
                longestDropped = std::max(longestDropped, *x - *p);
            }
            if (d && x) ++both;
            if (!d && !x) ++silent;
        }
        auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
        std::printf("%s: %d commands, published in %.0f ms\n", s.name, s.commands, ms(publishing));
        std::printf("  delivered %d, dropped with a warning %d, silent drops %d%s\n", delivered, dropped, silent,
                    both ? " (some counted twice!)" : "");
        std::printf("  longest wait: %.0f ms to the consumer, %.0f ms to a drop warning\n", ms(longestDelivered),
                    ms(longestDropped));
        std::printf("  connection lost during the burst: %s\n", connectionLost_ ? "yes" : "no");
    }

private:
    void set(std::vector<std::optional<Clock::time_point>>& v, int i) {
        std::lock_guard lock(mutex_);
        if (i >= 0 && static_cast<std::size_t>(i) < v.size() && !v[i]) v[i] = Clock::now();
        ++events_;
        changed_.notify_all();
    }
    std::size_t accounted() const {
        std::size_t n = 0;
        for (std::size_t i = 0; i < published_.size(); ++i) n += delivered_[i] || dropped_[i];
        return n;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::optional<Clock::time_point>> published_, delivered_, dropped_;
    unsigned long events_ = 0;
    int connectionLost_ = 0;
};

const std::string kTopicBase = "pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:bench/ad:";

int number(const std::string& text) {
    static const std::regex re("sv:bench/ad:([0-9]+)");
    std::smatch m;
    return std::regex_search(text, m, re) ? std::stoi(m[1]) : -1;
}

void run(const Scenario& s) {
    Outcome outcome(s.commands);
    // The two lines that drop a received command, each naming its topic.
    mp::log::setLevel(mp::log::Level::Info);
    mp::log::setSink([&](std::string_view line) {
        const std::string l(line);
        if (l.find("ZAVO command not taken by any consumer, dropped") != std::string::npos ||
            l.find("<MqttAd> Receive queue full, message dropped from TOPIC: ") != std::string::npos ||
            l.find("<MqttAd> Transport stopped, message dropped from TOPIC: ") != std::string::npos)
            outcome.dropped(number(l));
        if (l.find("<MqttAd> Connection lost") != std::string::npos) outcome.lost();
    });

    mp::test::Broker broker;
    mp::adapter::CommandHandOver commands;
    mp::adapter::ServiceOptions options;
    options.brokerUri = broker.uri();
    mp::adapter::MessagingService service(commands, options);
    if (auto err = service.Init()) {
        mp::log::setSink(nullptr);  // the sink writes into this frame
        std::fprintf(stderr, "%s: %s\n", s.name, err.text().c_str());
        return;
    }
    mp::test::MqttPeer peer;
    if (!peer.connect(broker.port())) {
        mp::log::setSink(nullptr);
        std::fprintf(stderr, "%s: the publishing client could not connect\n", s.name);
        return;
    }

    bool done = false;
    std::mutex doneMutex;
    std::thread consumer;
    if (s.perCommand) {
        consumer = std::thread([&] {
            for (;;) {
                {
                    std::lock_guard lock(doneMutex);
                    if (done) return;
                }
                auto m = commands.receiveFor(100ms);
                if (!m) continue;
                outcome.delivered(std::stoi((*m)->address->ServiceAddress));
                std::this_thread::sleep_for(*s.perCommand);
            }
        });
    }

    const std::string payload = mp::zavo::Marshal(mp::zavo::NewMessage("cmd.binary.set", "zigbee", "bool", true,
                                                                       mp::zavo::Props{}, std::nullopt, nullptr))
                                    .value;
    const auto start = Clock::now();
    for (int i = 0; i < s.commands; ++i) {
        outcome.published(i);
        if (!peer.publish(kTopicBase + std::to_string(i), payload)) std::fprintf(stderr, "publish %d failed\n", i);
    }
    const auto published = Clock::now();
    outcome.settle(5s);
    {
        std::lock_guard lock(doneMutex);
        done = true;
    }
    if (consumer.joinable()) consumer.join();
    service.Stop();
    outcome.print(s, published - start);
    mp::log::setSink(nullptr);
}

}  // namespace

int main() {
    const Scenario scenarios[] = {
        {"slow consumer (5 ms per command)", 1000, 5ms},
        {"no consumer at all", 1000, std::nullopt},
        {"very slow consumer (10 ms per command), burst larger than the receive queue", 3000, 10ms},
    };
    for (const auto& s : scenarios) run(s);
    return 0;
}
