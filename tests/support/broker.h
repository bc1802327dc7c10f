// A mosquitto broker of the test's own, on a free loopback port.
//
//   mp::test::Broker broker;              // started, accepting connections
//   auto t = NewMqttTransport(broker.uri(), ...);
//   broker.kill();                        // SIGKILL: connections drop at once
//   broker.start();                       // again, on the same port
//   broker.pause(); broker.resume();      // SIGSTOP / SIGCONT: a broker that stalls
//
// The configuration is generated ("listener <port> 127.0.0.1",
// "allow_anonymous true", no persistence) in a temporary directory; the
// broker's own log goes to mosquitto.log there (see logPath()). The binary is
// /usr/sbin/mosquitto unless the environment variable MP_MOSQUITTO names
// another. The destructor stops the broker and removes the directory.
#pragma once

#include <sys/types.h>
#include <string>

namespace mp::test {

class Broker {
public:
    // Picks a free port; starts the broker unless told not to (a test can then
    // let a client fail against the port and start the broker later).
    explicit Broker(bool startNow = true);
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // Starts the broker (again) on the same port and waits until it accepts
    // connections, at most 5 s. False if it did not come up.
    bool start();
    // Ends the broker with SIGKILL and waits for it; no-op when not running.
    void kill();
    // Stalls the broker (SIGSTOP): the kernel still accepts connections and
    // takes bytes, the broker answers nothing until resume() (SIGCONT).
    void pause();
    void resume();
    bool running() const { return pid_ > 0; }

    int port() const { return port_; }
    std::string uri() const;  // "tcp://127.0.0.1:<port>"
    std::string logPath() const { return dir_ + "/mosquitto.log"; }

    // A loopback TCP port that was free a moment ago (nobody listens there).
    static int freePort();

private:
    void writeConfig() const;

    int port_;
    std::string dir_;
    pid_t pid_ = -1;
};

}  // namespace mp::test
