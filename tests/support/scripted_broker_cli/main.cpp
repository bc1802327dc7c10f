// mp-scripted-broker: the tests' scripted MQTT server as a program, for the
// end-to-end tests, where the agent's broker address is built in
// (127.0.0.1:1883 inside the test's own network namespace).
//
//   mp-scripted-broker [--port N] [--drop-at-subscribe N] [--away-after-drop]
//                      [--drop-after-connack] [--no-ping-answers] [--no-puback]
//
// Prints "listening" once it accepts connections and runs, on a loop of its
// own, until SIGTERM or SIGINT. See support/scripted_broker.h for what each
// option does.
#include <poll.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "loop/clock.h"
#include "loop/descriptors.h"
#include "loop/loop.h"
#include "support/scripted_broker.h"

int main(int argc, char** argv) {
    int port = 1883;
    int dropAtSubscribe = 0;
    bool away = false, dropAfterConnack = false, noPings = false, noPuback = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (a == "--drop-at-subscribe" && i + 1 < argc) {
            dropAtSubscribe = std::atoi(argv[++i]);
        } else if (a == "--away-after-drop") {
            away = true;
        } else if (a == "--drop-after-connack") {
            dropAfterConnack = true;
        } else if (a == "--no-ping-answers") {
            noPings = true;
        } else if (a == "--no-puback") {
            noPuback = true;
        } else {
            std::fprintf(stderr, "mp-scripted-broker: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    // The stop signals end the program through the loop: blocked, then read
    // from a signal descriptor.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    mp::loop::SteadyClock clock;
    mp::loop::SystemDescriptors descriptors;
    mp::loop::Loop loop(clock, descriptors);
    auto server = std::make_unique<mp::test::ScriptedBroker>(loop, port);
    if (!server->listening()) {
        std::fprintf(stderr, "mp-scripted-broker: cannot listen on port %d: %s\n", port, std::strerror(errno));
        return 1;
    }
    server->dropAtSubscribe = dropAtSubscribe;
    server->awayAfterDrop = away;
    server->dropAfterConnack = dropAfterConnack;
    server->answerPings = !noPings;
    server->acknowledgePublications = !noPuback;
    std::printf("listening\n");
    std::fflush(stdout);
    const int signals = descriptors.signalfd(stop);
    loop.run([](mp::loop::Loop& l, int fd) -> mp::loop::Task<void> {
        for (;;) {
            const short ready = co_await l.ready(fd, POLLIN);
            if (ready) break;
        }
    }(loop, signals));
    server.reset();
    return 0;
}
