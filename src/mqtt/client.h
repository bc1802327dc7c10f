// The MQTT client on the event loop: the session (session.h) driven by one
// task that does its I/O, plus the operations its owner awaits.
//
// The connection task owns the socket (tcp_socket.h, through the loop's
// descriptors): it opens and closes it as the session wants, writes the
// session's bytes when the socket takes them, reads the broker's bytes in
// bounded slices and feeds them to the session, and waits on the loop for
// the socket, for work the operations hand it, and for the session's next
// deadline, all on the loop's one clock. An idle connection costs the
// process no wake-up but the keep-alive's own exchange.
//
// The operations (start, subscribe, publish, drain, stop) change the
// session, wake the connection task and wait, each with its bound, for the
// session's answer.
//
// Owner and tasks: everything runs on the loop's thread. The client must go
// before the loop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "loop/loop.h"
#include "mqtt/session.h"
#include "mqtt/tcp_socket.h"

namespace mp::mqtt {

class Client {
public:
    Client(loop::Loop& loop, Identity identity, Options options, ReceiveFunc onReceive);
    // Ends the connection task and closes the socket at once (stop() says
    // goodbye first).
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Logs "<MqttAd> Connecting to MQTT broker " and connects with start's
    // attempts and pauses (session.h); the last attempt's error when none
    // succeeds. From then on the connection task keeps the connection and
    // reconnects by itself. Again after success: nothing.
    loop::Task<Err> start();

    // Records the topic in the subscription set, sends the request and
    // waits at most subscribeTimeout for the broker's answer (see
    // subscription_set.h for what stays recorded, session.h for the refusals).
    loop::Task<Err> subscribe(std::string topic, std::uint8_t qos);

    // Queues the publication, which is sent now or after the
    // (re)connection, in order. When connected, returns once it is written
    // to the connection (at most 1 s later). An error when the topic or
    // payload cannot be sent, the outbox is full, or after stop; never
    // success for a publication that is then lost without a line.
    loop::Task<Err> publish(std::string topic, std::string payload, std::uint8_t qos);

    // Before the process ends: waits at most `bound` until the broker has
    // acknowledged everything in the outbox (at once when it has), then
    // takes out and returns what it has not, oldest first. The client goes
    // on: a publication queued later is kept as before.
    loop::Task<std::vector<Outbox::Ref>> drain(loop::Duration bound);

    // Gives publications in flight stopQuiesce to be acknowledged, says
    // goodbye to the broker (at most stopQuiesce more), ends the connection
    // task. Publications never acknowledged are dropped with a warning
    // naming their topics. Idempotent; the client cannot be started again.
    loop::Task<void> stop();

    bool connected() const { return session_.connected(); }
    SubscriptionSet::Topics subscriptions() const { return session_.subscriptions(); }

private:
    loop::Task<void> run();
    void followSession(loop::TimePoint now);
    void openFor(loop::TimePoint now, std::uint64_t transport);
    void flush(loop::TimePoint now);
    void readSlices(loop::TimePoint now);
    void wakeConnection() { work_.wakeAll(); }

    loop::Loop& loop_;
    Session session_;
    TcpSocket socket_;
    std::uint64_t socketFor_ = 0;  // the session's connection the socket was opened for
    bool tcpUp_ = false;           // that socket is connected
    std::vector<char> readBuf_;
    loop::WaitList changed_;  // operations wait here for the session; woken after each turn of the task
    loop::WaitList work_;     // the connection task waits here for work the operations hand it
    loop::Spawned task_;      // last: it goes first
};

}  // namespace mp::mqtt
