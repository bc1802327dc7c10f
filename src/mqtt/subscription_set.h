// The topics the transport's caller asked for, and the subscription requests
// on their way to the broker.
//
// The set is what the session restores after every reconnection. Its rule:
// a topic enters the set when Subscribe asks for it and stays there until
// the broker refuses it. So a topic whose acknowledgement comes after
// Subscribe stopped waiting (a late SUBACK) is kept, a topic whose request
// was lost with the connection is subscribed again with all the others after
// the reconnection, and a topic asked for while the connection is down is
// only recorded: the restore subscribes it. A refusal (by the broker, or by
// the client before anything is sent) puts the topic's entry back to what it
// was before the request: a topic granted earlier stays. A refused
// re-subscription after a reconnection is only reported: the topic stays
// wanted.
//
// Whether a request is sent now or the topic waits for the restore is
// decided under the set's lock, against the connection state the set keeps
// (restoring() and connectionLost()): a topic added while the connection
// comes back is either in the restore or sent after it, never in neither.
//
// Pure bookkeeping, no input or output; the session sends and logs. Threads:
// add and wait run on the caller's thread, the rest on the network thread;
// every member is guarded by mutex_.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/result.h"

namespace mp::mqtt {

class SubscriptionSet {
public:
    // wait() waits on this clock.
    explicit SubscriptionSet(Clock& clock = Clock::steady()) : clock_(clock) {}

    using Topics = std::map<std::string, std::uint8_t>;  // topic -> QoS

    // A request waiting to be sent by the network thread.
    struct Queued {
        std::uint64_t id;
        std::string topic;
        std::uint8_t qos;
    };

    // What an acknowledgement meant, for the session's log lines.
    struct Answer {
        enum class Kind {
            Unknown,  // no request of ours has this id
            Waited,   // the caller's Subscribe got it
            Late,     // the caller had stopped waiting: granted topics kept, refused ones removed
            Restore,  // a re-subscription after a reconnection
        };
        Kind kind = Kind::Unknown;
        std::vector<std::string> granted;
        std::vector<std::string> refused;      // no longer in the set
        std::vector<std::string> refusedKept;  // refused, but an earlier entry of the topic stays
    };

    // Caller's thread: records the topic as wanted. While connected, queues a
    // request for it and returns the request's id for wait(); while not,
    // returns none: the restore after the reconnection subscribes it.
    std::optional<std::uint64_t> add(const std::string& topic, std::uint8_t qos);

    // Caller's thread: waits at most `bound` for the broker's answer. No
    // error when granted; "subscription refused by the broker"; "connection
    // lost before the subscription was acknowledged"; the client's own
    // refusal; or, when the bound runs out, "no subscription acknowledgement
    // within N s" (the request goes on as a late one).
    Err wait(std::uint64_t id, std::chrono::milliseconds bound);

    // Network thread: the requests to send, oldest first.
    std::vector<Queued> takeQueued();
    // Network thread: the request went out with this packet id.
    void sent(std::uint64_t id, int mid);
    // Network thread: the client refused the request before sending it; the
    // topic's entry goes back to what it was. False when nobody waits for
    // the outcome any more (the session then logs it).
    bool refusedByClient(std::uint64_t id, Err err);

    // Network thread: the connection is up. Returns every wanted topic for
    // the restore; topics added from now on get requests of their own.
    Topics restoring();
    // Network thread: a re-subscription of these topics went out.
    void restoreSent(int mid, std::vector<std::string> topics);

    // Network thread: the broker's answer for a packet id, one return code
    // per topic of the request (0x80 and above: refused).
    Answer answered(int mid, const std::vector<int>& codes);

    // Network thread: the connection is gone. Requests sent or queued on it
    // end as "connection lost" for their waiters; their topics stay wanted.
    // Topics added from now on wait for the restore.
    void connectionLost();

    Topics topics() const;

private:
    enum class State { Queued, Sent, Done };
    struct Request {
        std::string topic;
        std::uint8_t qos = 0;
        std::optional<std::uint8_t> before;  // the topic's entry before this request
        State state = State::Queued;
        bool waited = true;  // false once the caller stopped waiting
        int mid = 0;
        Err result;
    };

    void finishLocked(std::map<std::uint64_t, Request>::iterator it, Err result);

    Clock& clock_;
    mutable std::mutex mutex_;
    std::condition_variable answered_;
    Topics wanted_;
    std::map<std::uint64_t, Request> requests_;
    std::map<int, std::uint64_t> byMid_;                 // sent requests of the caller
    std::map<int, std::vector<std::string>> restoring_;  // sent re-subscriptions
    std::uint64_t nextId_ = 1;
    bool live_ = false;  // connected and the restore handed out: new topics are sent at once
};

}  // namespace mp::mqtt
