// Memory of the agent's messaging when one very large command arrives: a
// child process runs the adapter's messaging service against a real
// mosquitto, another client publishes one command of 32 MiB on the adapter's
// command topic and then a small one. Prints the child's peak resident set
// (VmHWM) before and after, and whether the small command still reached the
// consumer (the agent goes on working).
//
//   build/dev/bench/bench_large_command [MiB]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "adapter/messaging_service.h"
#include "bench_broker.h"
#include "common/log.h"
#include "loop/clock.h"
#include "loop/descriptors.h"
#include "loop/loop.h"
#include "support/mqtt_peer.h"
#include "zavo/message.h"

namespace {

using namespace std::chrono_literals;

// A field of /proc/PID/status in kB, or -1.
long statusKb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

// The agent's side: the messaging service on a loop of its own and a
// consumer task that reports each command it takes as one byte on the pipe
// ('r' once subscribed).
mp::loop::Task<void> consume(mp::loop::Loop& loop, mp::adapter::CommandHandOver& commands, int report) {
    for (;;) {
        std::optional<mp::adapter::MessageRef> m = co_await commands.receive(loop.now() + 1s);
        if (!m) continue;
        const char c = (*m)->envelope->Type == "cmd.small" ? 's' : 'L';
        (void)!::write(report, &c, 1);
    }
}

[[noreturn]] void agent(const std::string& uri, int report) {
    mp::log::setLevel(mp::log::Level::Warning);  // the drop warning shows on standard error
    mp::loop::SteadyClock clock;
    mp::loop::SystemDescriptors descriptors;
    mp::loop::Loop loop(clock, descriptors);
    mp::adapter::CommandHandOver commands(loop);
    mp::adapter::ServiceOptions options;
    options.brokerUri = uri;
    mp::adapter::MessagingService service(loop, commands, options);
    if (auto err = loop.run(service.Init())) {
        std::fprintf(stderr, "agent: %s\n", err.text().c_str());
        ::_exit(1);
    }
    (void)!::write(report, "r", 1);
    loop.run(consume(loop, commands, report));
    ::_exit(0);
}

bool readByte(int fd, char& c, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        if (::read(fd, &c, 1) == 1) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::string command(const std::string& type, std::size_t valueBytes) {
    return mp::zavo::Marshal(mp::zavo::NewMessage(type, "zigbee", "string", std::string(valueBytes, 'x'),
                                                  mp::zavo::Props{}, std::nullopt, nullptr))
        .value;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 32;
    mp::bench::BenchBroker broker;
    if (!broker.running()) {
        std::fprintf(stderr, "mosquitto did not start\n");
        return 1;
    }
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK) != 0) return 1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        agent(broker.uri(), fds[1]);
    }
    ::close(fds[1]);
    char c = 0;
    int status = 1;
    if (!readByte(fds[0], c, 30s) || c != 'r') {
        std::fprintf(stderr, "the agent did not subscribe\n");
    } else {
        const long before = statusKb(child, "VmHWM");
        mp::test::MqttPeer peer;
        const std::string topic = "pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1";
        const std::string large = command("cmd.large", mib * 1024 * 1024);
        const auto start = std::chrono::steady_clock::now();
        const bool sent = peer.connect(broker.port()) && peer.publish(topic, large, 1, false, 120s) &&
                          peer.publish(topic, command("cmd.small", 16), 1, false, 30s);
        bool largeTaken = false, smallTaken = false;
        while (sent && !smallTaken && readByte(fds[0], c, 60s)) {
            largeTaken |= c == 'L';
            smallTaken |= c == 's';
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const long after = statusKb(child, "VmHWM");
        std::printf("command of %zu MiB (%zu bytes of payload)\n", mib, large.size());
        std::printf("  agent peak RSS before: %.1f MiB, after: %.1f MiB\n", before / 1024.0, after / 1024.0);
        std::printf("  large command reached the consumer: %s; a small command after it: %s (%.1f s)\n",
                    largeTaken ? "yes" : "no", smallTaken ? "yes" : "no", seconds);
        status = sent && smallTaken ? 0 : 1;
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return status;
}
