// The smallest MQTT client a hub builder would write with libmosquitto, as
// the yardstick for the agent's start-up, memory and receive throughput. It
// links libmosquitto and nothing of ours.
//
//   minimal_mqtt_client PORT                   connect, one QoS-1 publish, PUBACK, disconnect; exit 0
//   minimal_mqtt_client PORT hold              the same, then stays connected until SIGTERM
//   minimal_mqtt_client PORT flood N PREFIX    publishes N QoS-1 messages PREFIX0 .. PREFIX<N-1>
//                                              (payload from standard input), all in flight at once
//   minimal_mqtt_client PORT receive N FILTER  subscribes with QoS 1, prints "ready", then takes N
//                                              messages and prints how fast and whether any was out
//                                              of order (by the number that ends the topic)
//
// One thread, the library's own loop; errors exit 1 with a line on standard
// error.
#include <mosquitto.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

namespace {

volatile sig_atomic_t stopRequested = 0;

struct State {
    long acknowledged = 0;
    bool subscribed = false;
    long received = 0;
    long outOfOrder = 0;
    long last = -1;
    std::chrono::steady_clock::time_point first{}, latest{};
};

[[noreturn]] void fail(const char* what, int rc) {
    std::fprintf(stderr, "minimal_mqtt_client: %s: %s\n", what, mosquitto_strerror(rc));
    std::exit(1);
}

// Runs the library's loop until `done` holds.
template <typename Done>
void loopUntil(mosquitto* m, Done done) {
    while (!done() && !stopRequested) {
        const int rc = mosquitto_loop(m, 1000, 1);
        if (rc != MOSQ_ERR_SUCCESS) fail("loop", rc);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: minimal_mqtt_client PORT [hold | flood N PREFIX | receive N FILTER]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::string mode = argc > 2 ? argv[2] : "";
    const long n = argc > 3 ? std::atol(argv[3]) : 0;
    const std::string name = argc > 4 ? argv[4] : "";

    State state;
    mosquitto_lib_init();
    mosquitto* m = mosquitto_new(nullptr, true, &state);
    if (m == nullptr) fail("new", MOSQ_ERR_NOMEM);
    mosquitto_max_inflight_messages_set(m, 0);  // a flood has all its messages in flight
    mosquitto_publish_callback_set(m, [](mosquitto*, void* s, int) { ++static_cast<State*>(s)->acknowledged; });
    mosquitto_subscribe_callback_set(
        m, [](mosquitto*, void* s, int, int, const int*) { static_cast<State*>(s)->subscribed = true; });
    mosquitto_message_callback_set(m, [](mosquitto*, void* s, const mosquitto_message* msg) {
        auto& st = *static_cast<State*>(s);
        const auto now = std::chrono::steady_clock::now();
        if (st.received++ == 0) st.first = now;
        st.latest = now;
        const std::string topic = msg->topic;
        const auto digits = topic.find_last_not_of("0123456789");
        const long number = std::atol(topic.c_str() + (digits == std::string::npos ? 0 : digits + 1));
        if (number <= st.last) ++st.outOfOrder;
        st.last = number;
    });
    if (const int rc = mosquitto_connect(m, "127.0.0.1", port, 30); rc != MOSQ_ERR_SUCCESS) fail("connect", rc);

    if (mode.empty() || mode == "hold") {
        const char payload[] = "{}";
        if (const int rc = mosquitto_publish(m, nullptr, "bench/minimal", 2, payload, 1, false); rc != MOSQ_ERR_SUCCESS)
            fail("publish", rc);
        loopUntil(m, [&] { return state.acknowledged == 1; });
        if (mode == "hold") {
            ::signal(SIGTERM, [](int) { stopRequested = 1; });
            loopUntil(m, [] { return false; });
        }
    } else if (mode == "flood") {
        const std::string payload{std::istreambuf_iterator<char>(std::cin), {}};
        for (long i = 0; i < n; ++i) {
            const std::string topic = name + std::to_string(i);
            const int rc = mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                             payload.data(), 1, false);
            if (rc != MOSQ_ERR_SUCCESS) fail("publish", rc);
            (void)mosquitto_loop(m, 0, 1);  // writes what it can and reads the acknowledgements so far
        }
        loopUntil(m, [&] { return state.acknowledged == n; });
    } else if (mode == "receive") {
        if (const int rc = mosquitto_subscribe(m, nullptr, name.c_str(), 1); rc != MOSQ_ERR_SUCCESS)
            fail("subscribe", rc);
        loopUntil(m, [&] { return state.subscribed; });
        std::printf("ready\n");
        std::fflush(stdout);
        // Until all came, or none for 5 s (a broker that dropped some).
        long seen = -1;
        auto quiet = std::chrono::steady_clock::now();
        loopUntil(m, [&] {
            const auto now = std::chrono::steady_clock::now();
            if (state.received != seen) {
                seen = state.received;
                quiet = now;
            }
            return state.received == n || now - quiet > std::chrono::seconds(5);
        });
        const double seconds = std::chrono::duration<double>(state.latest - state.first).count();
        std::printf("received %ld of %ld, out of order %ld, first to last %.0f ms, %.0f messages/s\n", state.received,
                    n, state.outOfOrder, seconds * 1000, seconds > 0 ? state.received / seconds : 0.0);
    } else {
        std::fprintf(stderr, "minimal_mqtt_client: unknown mode %s\n", mode.c_str());
        return 2;
    }
    mosquitto_disconnect(m);
    (void)mosquitto_loop(m, 100, 1);
    mosquitto_destroy(m);
    mosquitto_lib_cleanup();
    return 0;
}
