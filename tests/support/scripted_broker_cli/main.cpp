// mp-scripted-broker: the tests' scripted MQTT server as a program, for the
// end-to-end tests, where the agent's broker address is built in
// (127.0.0.1:1883 inside the test's own network namespace).
//
//   mp-scripted-broker [--port N] [--drop-at-subscribe N] [--away-after-drop]
//                      [--drop-after-connack] [--no-ping-answers] [--no-puback]
//
// Prints "listening" once it accepts connections and runs until SIGTERM or
// SIGINT. See support/scripted_broker.h for what each option does.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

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
    // Block the stop signals before the server's thread starts, so that it
    // inherits the mask and sigwait below takes them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    auto server = std::make_unique<mp::test::ScriptedBroker>(port);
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
    int sig = 0;
    sigwait(&stop, &sig);
    return 0;
}
