/*
 * Drives the session from one connection task and gives the owner operations that change the
 * session, then wait. Each operation wakes the task through work_. Each turn of the task ends by
 * waking changed_, where the operations look again for the session's answer. A turn ticks the
 * session, makes the socket follow the connection the session wants, writes the output, and then
 * waits on the socket, on work_ or on the session's deadline. socketFor_ ties the socket to one
 * connection of the session, so bytes of an ended connection are neither written nor fed.
 */
#include "mqtt/client.h"

#include <poll.h>

#include <algorithm>
#include <chrono>

#include "common/log.h"
#include "common/printable.h"

namespace mp::mqtt {

namespace {

const char* const kClientNotConnectedText = "The client is not currently connected.";

// How long publish waits for its bytes to be written; they are written at
// the connection task's next turn unless the broker stopped reading.
constexpr std::chrono::seconds kHandOverWait{1};

}  // namespace

// The read buffer has at least one byte, so every read has room even when readSlice is 0.
Client::Client(loop::Loop& loop, Identity identity, Options options, ReceiveFunc onReceive)
    : loop_(loop),
      session_(std::move(identity), options, std::move(onReceive)),
      socket_(loop.descriptors()),
      readBuf_(std::max<std::size_t>(session_.options().readSlice, 1)) {}

Client::~Client() {
    // Cancelling first ends the connection task while the socket it may be waiting on is still
    // open.
    task_.cancel();
    socket_.close();
}

// ---- operations ----------------------------------------------------------------

loop::Task<Err> Client::start() {
    if (session_.startState() == Session::StartState::Started) co_return Err{};
    // A start that comes while another is Starting does not start the session again; it joins the
    // same wait.
    if (session_.startState() != Session::StartState::Starting) {
        Err refused = session_.start(loop_.now());
        if (refused) co_return refused;
    }
    if (!task_.running()) task_ = loop_.spawn(run());
    while (session_.startState() == Session::StartState::Starting) co_await loop_.wait(changed_);
    // Starting has ended here, either Started or failed with the session's error.
    if (session_.startState() == Session::StartState::Started) co_return Err{};
    co_return session_.startError();
}

loop::Task<Err> Client::subscribe(std::string topic, std::uint8_t qos) {
    auto request = session_.subscribe(topic, qos);
    if (request.err) co_return request.err;
    // The task sends the request on its next turn; the replies come back through changed_.
    wakeConnection();
    const auto bound = session_.options().subscribeTimeout;
    const auto deadline = loop_.now() + bound;
    for (;;) {
        if (auto outcome = session_.subscribeOutcome(request.value)) co_return *outcome;
        const bool woken = co_await loop_.wait(changed_, deadline);
        if (woken) continue;
        // At the deadline the outcome is checked once more, since the turn that ended the wait may
        // have recorded it; only then does it give up.
        if (auto outcome = session_.subscribeOutcome(request.value)) co_return *outcome;
        co_return session_.subscribeGaveUp(request.value, bound);
    }
}

loop::Task<Err> Client::publish(std::string topic, std::string payload, std::uint8_t qos) {
    // Read before queuing: a publication queued while not connected returns at once, with no wait
    // for a write.
    const bool wasConnected = session_.connected();
    auto queued = session_.publish(std::move(topic), std::move(payload), qos);
    if (queued.err) co_return queued.err;
    wakeConnection();
    // Connected: return once the bytes are the kernel's, as a direct write
    // would (the start-up may end the process right after its report).
    if (!wasConnected) co_return Err{};
    const auto deadline = loop_.now() + kHandOverWait;
    // The wait ends after kHandOverWait either way, and a timeout gives no error.
    while (!session_.settled(queued.value)) {
        const bool woken = co_await loop_.wait(changed_, deadline);
        if (!woken) break;
    }
    co_return Err{};
}

loop::Task<std::vector<Outbox::Ref>> Client::drain(loop::Duration bound) {
    const auto deadline = loop_.now() + bound;
    while (!session_.outboxEmpty()) {
        const bool woken = co_await loop_.wait(changed_, deadline);
        if (!woken) break;
    }
    // Whatever is still unacknowledged is taken out, whether the outbox emptied or the bound ran
    // out.
    co_return session_.takeUnacknowledged();
}

loop::Task<void> Client::stop() {
    // A second stop, or one during another, returns at once.
    if (session_.stopping()) co_return;
    // Publications in flight get stopQuiesce to be acknowledged.
    if (session_.connected()) {
        const auto deadline = loop_.now() + session_.options().stopQuiesce;
        while (!session_.outboxEmpty() && !session_.stopping()) {
            const bool woken = co_await loop_.wait(changed_, deadline);
            if (!woken) break;
        }
    }
    // A concurrent stop may have begun during the quiesce wait above.
    if (session_.stopping()) co_return;  // another stop came first
    session_.stop(loop_.now());
    wakeConnection();
    // The socket is closed only after the task has ended, so the goodbye can still be written.
    co_await task_.join();  // the goodbye, at most stopQuiesce
    socket_.close();
    for (const Outbox::Ref& pub : session_.takeUnacknowledged())
        log::warn("<MqttAd> Stopped before the broker acknowledged, message dropped for TOPIC: " +
                  printable(pub->topic));
}

// ---- the connection task ----------------------------------------------------------

loop::Task<void> Client::run() {
    // Each turn ticks the session, follows it, flushes, and follows again before waking the
    // operations.
    for (;;) {
        const auto now = loop_.now();
        session_.tick(now);
        followSession(now);
        flush(now);
        followSession(now);  // a write may have ended the connection
        // Every waiting operation re-checks the session after each turn, whatever changed.
        changed_.wakeAll();
        if (session_.stopped() || session_.startState() == Session::StartState::Failed) {
            socket_.close();
            co_return;
        }

        short events = 0;
        if (socket_.open()) {
            // Until the TCP connect completes, only writability is asked for: it signals the
            // connect's outcome.
            if (!tcpUp_) {
                events = POLLOUT;  // the connection's outcome
            } else {
                if (session_.wantsRead()) events |= POLLIN;
                if (!session_.output().empty()) events |= POLLOUT;
            }
        }
        const auto deadline = session_.deadline();
        short revents = 0;
        if (events != 0) {
            revents = co_await loop_.ready(socket_.fd(), events, work_, deadline);
        } else {
            (void)co_await loop_.wait(work_, deadline);
        }
        // Zero means that the deadline passed or work_ was woken: a new turn handles both.
        if (revents == 0) continue;

        const auto at = loop_.now();
        // InProgress simply waits again; after a success, the next turn's flush writes the pending
        // output.
        if (!tcpUp_) {
            TcpSocket::Failure failure;
            switch (socket_.finishConnect(failure)) {
                case TcpSocket::Progress::Connected:
                    tcpUp_ = true;
                    session_.transportUp(at);
                    break;
                case TcpSocket::Progress::InProgress:
                    break;
                case TcpSocket::Progress::Failed:
                    session_.transportFailed(at, failure.err, failure.refused);
                    break;
            }
            continue;
        }
        if (revents & POLLOUT) flush(at);
        // Hang-up and error go to the read, whose result reports the closing or the error to the
        // session.
        if (revents & (POLLIN | POLLHUP | POLLERR)) readSlices(at);
    }
}

// The socket follows the connection the session wants: a socket of an
// ended connection is closed at once, a wanted one is opened.
void Client::followSession(loop::TimePoint now) {
    const std::uint64_t wanted = session_.transport();
    // Nothing to do when the socket already belongs to the wanted connection, or when none is
    // wanted; a change from connection 3 to 4 closes the old socket and opens a new one.
    if (socketFor_ == wanted && (wanted == 0 || socket_.open())) return;
    socket_.close();
    tcpUp_ = false;
    // Cleared before openFor, so a failed open leaves the socket tied to no connection.
    socketFor_ = 0;
    if (wanted != 0) openFor(now, wanted);
}

void Client::openFor(loop::TimePoint now, std::uint64_t transport) {
    socketFor_ = transport;
    const BrokerAddress& broker = *session_.broker();
    if (auto failure = socket_.connect(broker.host, broker.port)) {
        // On a failed connect the socket is tied to no connection, and the session hears of the
        // failure.
        socketFor_ = 0;
        session_.transportFailed(now, failure->err, failure->refused);
    }
}

void Client::flush(loop::TimePoint now) {
    // Stops as soon as the socket belongs to another connection than the session's current one.
    while (tcpUp_ && socket_.open() && socketFor_ == session_.transport() && !session_.output().empty()) {
        const std::string_view out = session_.output();
        const auto io = socket_.write(out.data(), out.size());
        if (io.err) return session_.transportError(now, io.err);
        // A blocked or empty write leaves the rest for a POLLOUT on a later turn.
        if (io.wouldBlock || io.bytes == 0) return;
        session_.written(now, io.bytes);
    }
}

// At most slicesPerTurn slices, so that a broker that floods the client
// never holds up its writes, its deadlines or the loop's other tasks.
void Client::readSlices(loop::TimePoint now) {
    // At least one slice, even when slicesPerTurn is 0 or negative.
    for (int i = 0; i < std::max(session_.options().slicesPerTurn, 1); ++i) {
        if (!socket_.open() || socketFor_ != session_.transport()) return;
        const auto io = socket_.read(readBuf_.data(), readBuf_.size());
        if (io.wouldBlock) return;
        if (io.err) return session_.transportError(now, io.err);
        if (io.closed) return session_.closedByPeer(now);
        session_.received(now, std::string_view(readBuf_.data(), io.bytes));
        // A short read means that the kernel had no more: with a 4096-byte buffer, 1000 bytes read
        // ends the turn without another read.
        if (io.bytes < readBuf_.size()) return;
    }
}

}  // namespace mp::mqtt
