// A burst of commands into the adapter's messaging service, against a real
// mosquitto: every command the broker delivered must reach the consumer of
// the command hand-over point or be dropped with a warning that names its
// topic. Prints, per scenario, how many were delivered, dropped with a
// warning and lost silently (must be 0), the longest wait from publication
// to the consumer (or to the warning), and whether the connection held.
//
// The last scenario is a flood: 20,000 commands published all at once by the
// minimal libmosquitto client built beside this program
// (minimal_mqtt_client), taken at once by the consumer; it prints the
// agent's receive rate and any command taken out of order, and the same
// minimal client's own rate as a receiver of the same flood, side by side.
// Without that client the scenario is skipped.
//
//   build/dev/bench/bench_receive_burst
//
// With MP_BENCH_BROKER_PORT set, every scenario uses the broker already
// listening on 127.0.0.1 at that port (bench/side_by_side.sh starts one, that does
// not drop queued messages) instead of a broker of its own.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "adapter/messaging_service.h"
#include "bench_broker.h"
#include "common/log.h"
#include "loop/clock.h"
#include "loop/descriptors.h"
#include "loop/loop.h"
#include "support/broker_net.h"
#include "support/mqtt_peer.h"
#include "zavo/message.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Scenario {
    const char* name;
    int commands;
    std::optional<std::chrono::milliseconds> perCommand;  // none: nobody consumes
    bool flood = false;                                   // published all at once by the minimal client
};

// The minimal libmosquitto client built beside this program, or empty.
std::string minimalClient() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const auto path = self.parent_path() / "minimal_mqtt_client";
    return !ec && std::filesystem::exists(path) ? path.string() : std::string();
}

// Runs the minimal client with `args`, standard input from `input` (may be
// empty); returns its pid and, if `output` is given, a pipe from its
// standard output.
pid_t spawn(const std::vector<std::string>& args, const std::string& input, FILE** output) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[1]);
        ::close(out[0]);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    if (output) {
        *output = ::fdopen(out[0], "r");
    } else {
        ::close(out[0]);
    }
    return pid;
}

int waitFor(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What happened to each command, by its number (the last topic level).
class Outcome {
public:
    explicit Outcome(int n) : published_(n), delivered_(n), dropped_(n) {}

    void published(int i) { set(published_, i); }
    void delivered(int i) {
        set(delivered_, i);
        std::lock_guard lock(mutex_);
        if (i <= lastDelivered_) ++outOfOrder_;
        lastDelivered_ = i;
    }
    void dropped(int i) { set(dropped_, i); }
    void lost() {
        std::lock_guard lock(mutex_);
        ++connectionLost_;
    }

    // Every command is accounted for, or nothing changed for `idle`.
    bool settled(std::chrono::milliseconds idle) {
        std::lock_guard lock(mutex_);
        return accounted() >= published_.size() || Clock::now() - lastEvent_ >= idle;
    }

    void print(const Scenario& s, Clock::duration publishing) {
        std::lock_guard lock(mutex_);
        int delivered = 0, dropped = 0, silent = 0, both = 0;
        Clock::duration longestDelivered{}, longestDropped{};
        std::optional<Clock::time_point> firstDelivered, lastDelivered;
        for (std::size_t i = 0; i < published_.size(); ++i) {
            const auto& p = published_[i];
            const auto& d = delivered_[i];
            const auto& x = dropped_[i];
            if (d) {
                ++delivered;
                longestDelivered = std::max(longestDelivered, *d - *p);
                if (!firstDelivered || *d < *firstDelivered) firstDelivered = *d;
                if (!lastDelivered || *d > *lastDelivered) lastDelivered = *d;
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
        std::printf("  taken out of order: %d\n", outOfOrder_);
        if (firstDelivered && *lastDelivered > *firstDelivered)
            std::printf("  receive rate, first to last command taken: %.0f ms, %.0f commands/s\n",
                        ms(*lastDelivered - *firstDelivered),
                        delivered / std::chrono::duration<double>(*lastDelivered - *firstDelivered).count());
        std::printf("  connection lost during the burst: %s\n", connectionLost_ ? "yes" : "no");
    }

private:
    void set(std::vector<std::optional<Clock::time_point>>& v, int i) {
        std::lock_guard lock(mutex_);
        if (i >= 0 && static_cast<std::size_t>(i) < v.size() && !v[i]) v[i] = Clock::now();
        lastEvent_ = Clock::now();
    }
    std::size_t accounted() const {
        std::size_t n = 0;
        for (std::size_t i = 0; i < published_.size(); ++i) n += delivered_[i] || dropped_[i];
        return n;
    }

    std::mutex mutex_;  // the publishing thread and the loop's
    std::vector<std::optional<Clock::time_point>> published_, delivered_, dropped_;
    Clock::time_point lastEvent_ = Clock::now();
    int connectionLost_ = 0;
    int lastDelivered_ = -1;  // the consumer's order
    int outOfOrder_ = 0;
};

const std::string kTopicBase = "pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:bench/ad:";
const std::string kTopicFilter = "pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:bench/#";

int number(const std::string& text) {
    static const std::regex re("sv:bench/ad:([0-9]+)");
    std::smatch m;
    return std::regex_search(text, m, re) ? std::stoi(m[1]) : -1;
}

// The same flood into the minimal client as the receiver; prints its line.
void minimalReceiver(const std::string& client, int port, int commands, const std::string& payload) {
    FILE* out = nullptr;
    const pid_t receiver =
        spawn({client, std::to_string(port), "receive", std::to_string(commands), kTopicFilter}, "", &out);
    char line[256] = {};
    if (out == nullptr || std::fgets(line, sizeof line, out) == nullptr) {
        std::fprintf(stderr, "the minimal receiver did not subscribe\n");
        ::kill(receiver, SIGKILL);
    } else {
        const pid_t flood =
            spawn({client, std::to_string(port), "flood", std::to_string(commands), kTopicBase}, payload, nullptr);
        (void)waitFor(flood);
        if (std::fgets(line, sizeof line, out) != nullptr)
            std::printf("  minimal libmosquitto client as the receiver: %s", line);
    }
    (void)waitFor(receiver);
    if (out) std::fclose(out);
}

// The consumer of the hand-over point, as a task: takes each command, and
// then spends the scenario's time on it.
mp::loop::Task<void> consume(mp::loop::Loop& loop, mp::adapter::CommandHandOver& commands, Outcome& outcome,
                             std::chrono::milliseconds perCommand) {
    for (;;) {
        std::optional<mp::adapter::MessageRef> m = co_await commands.receive(loop.now() + 100ms);
        if (!m) continue;
        outcome.delivered(std::stoi((*m)->address->ServiceAddress));
        if (perCommand > 0ms) co_await loop.sleepFor(perCommand);
    }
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

    const std::string client = minimalClient();
    if (s.flood && client.empty()) {
        mp::log::setSink(nullptr);
        std::printf("%s: skipped, no minimal_mqtt_client beside this program (libmosquitto-dev missing)\n", s.name);
        return;
    }
    mp::bench::BenchBroker broker;
    mp::loop::SteadyClock clock;
    mp::loop::SystemDescriptors descriptors;
    mp::loop::Loop loop(clock, descriptors);
    mp::adapter::CommandHandOver commands(loop);
    mp::adapter::ServiceOptions options;
    options.brokerUri = broker.uri();
    auto service = std::make_unique<mp::adapter::MessagingService>(loop, commands, options);
    if (auto err = loop.run(service->Init())) {
        mp::log::setSink(nullptr);  // the sink writes into this frame
        std::fprintf(stderr, "%s: %s\n", s.name, err.text().c_str());
        return;
    }
    mp::test::MqttPeer peer;
    if (!s.flood && !peer.connect(broker.port())) {
        mp::log::setSink(nullptr);
        std::fprintf(stderr, "%s: the publishing client could not connect\n", s.name);
        return;
    }

    mp::loop::Spawned consumer;
    if (s.perCommand) consumer = loop.spawn(consume(loop, commands, outcome, *s.perCommand));

    const std::string payload = mp::zavo::Marshal(mp::zavo::NewMessage("cmd.binary.set", "zigbee", "bool", true,
                                                                       mp::zavo::Props{}, std::nullopt, nullptr))
                                    .value;
    // The publisher beside the loop, which receives meanwhile.
    const auto start = Clock::now();
    std::atomic<bool> publishing{true};
    Clock::time_point published;
    std::thread publisher([&] {
        if (s.flood) {
            for (int i = 0; i < s.commands; ++i) outcome.published(i);
            const pid_t flood =
                spawn({client, std::to_string(broker.port()), "flood", std::to_string(s.commands), kTopicBase}, payload,
                      nullptr);
            if (waitFor(flood) != 0) std::fprintf(stderr, "the flood's publisher failed\n");
        } else {
            for (int i = 0; i < s.commands; ++i) {
                outcome.published(i);
                if (!peer.publish(kTopicBase + std::to_string(i), payload))
                    std::fprintf(stderr, "publish %d failed\n", i);
            }
        }
        published = Clock::now();
        publishing = false;
    });
    (void)mp::test::driveUntil(
        loop, [&] { return !publishing && outcome.settled(5s); }, std::chrono::hours(1));
    publisher.join();
    consumer.cancel();
    loop.run(service->Stop());
    service.reset();
    outcome.print(s, published - start);
    mp::log::setSink(nullptr);
    if (s.flood) minimalReceiver(client, broker.port(), s.commands, payload);
}

}  // namespace

int main() {
    const Scenario scenarios[] = {
        {"slow consumer (5 ms per command)", 1000, 5ms},
        {"no consumer at all", 1000, std::nullopt},
        {"very slow consumer (10 ms per command), burst larger than the receive queue", 3000, 10ms},
        {"flood of 20,000 commands published at once, consumer taking each at once", 20000, 0ms, true},
    };
    for (const auto& s : scenarios) run(s);
    return 0;
}
