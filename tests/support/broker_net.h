// The network of an in-process test broker: a Descriptors (loop/
// descriptors.h) that passes every call to the real ones, except TCP
// connections to the broker's address, which it makes as a connected pair of
// local stream sockets whose other end the ScriptedBroker serves on the same
// loop. Bytes written into such a pair are in the other end at once, so a
// test on a virtual clock sees every exchange without a moment of real time
// and never a time jump in the middle of one (a loopback TCP connection
// gives no such promise). The client under test runs its own, unchanged
// code: socket, connect, the wait for writability, SO_ERROR, reads and
// writes.
//
//   loop::VirtualClock clock;
//   loop::SystemDescriptors system(clock);
//   test::BrokerNet net(system);
//   loop::Loop loop(clock, net);
//   test::ScriptedBroker broker(loop, net);      // tcp://127.0.0.1:1883 reaches it
//
// A connection to any other address is refused, as by a host where nobody
// listens. Also: driveUntil, which runs a loop until a condition holds.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "loop/descriptors.h"
#include "loop/loop.h"
#include "support/forwarding_descriptors.h"

namespace mp::test {

class ScriptedBroker;

class BrokerNet final : public ForwardingDescriptors {
public:
    explicit BrokerNet(loop::Descriptors& system) : ForwardingDescriptors(system) {}

    // 127.0.0.1:port reaches the broker (ScriptedBroker does it itself).
    void attach(int port, ScriptedBroker* broker);
    // Called for every TCP socket made through the net: each connection
    // attempt of a client, whatever becomes of it.
    std::function<void()> onSocket;

    int close(int fd) override;
    int socket(int domain, int type, int protocol) override;
    int connect(int fd, const sockaddr* addr, socklen_t len) override;
    int setsockopt(int fd, int level, int name, const void* value, socklen_t len) override;

private:
    std::map<int, ScriptedBroker*> brokers_;  // by port
    std::map<int, int> peers_;                // our socket -> the other end, until connected
    std::map<int, int> silent_;               // a socket whose connection never completes -> the pipe's other end
};

// Runs the loop until done() holds (true) or `bound` has passed on the
// loop's clock (false), looking at it every `step`.
bool driveUntil(loop::Loop& loop, const std::function<bool()>& done, loop::Duration bound = std::chrono::seconds(10),
                loop::Duration step = std::chrono::milliseconds(10));

}  // namespace mp::test
