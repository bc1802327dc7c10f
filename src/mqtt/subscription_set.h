// The topics the client's caller asked for, and the subscription requests
// on their way to the broker.
//
// The set is what the session restores after every reconnection. Its rule:
// a topic enters the set when subscribe asks for it and stays there until
// the broker refuses it. So a topic whose acknowledgement comes after
// subscribe stopped waiting (a late SUBACK) is kept, a topic whose request
// was lost with the connection is subscribed again with all the others after
// the reconnection, and a topic asked for while the connection is down is
// only recorded: the restore subscribes it. A refusal by the broker puts the
// topic's entry back to what it was before the request: a topic granted
// earlier stays. A refused re-subscription after a reconnection leaves the
// topic wanted (the session asks for it again after a pause).
//
// Whether a request is sent now or the topic waits for the restore is
// decided against the connection state the set keeps (restoring() and
// connectionLost()): a topic added while the connection comes back is
// either in the restore or sent after it, never in neither.
//
// Pure bookkeeping, no input or output, no waiting: the session sends and
// logs, the client's subscribe waits for outcome(). Owner: the session.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace mp::mqtt {

class SubscriptionSet {
public:
    using Topics = std::map<std::string, std::uint8_t>;  // topic -> QoS

    // A request waiting to be sent.
    struct Queued {
        std::uint64_t id;
        std::string topic;
        std::uint8_t qos;
    };

    // What an acknowledgement meant, for the session's log lines.
    struct Answer {
        enum class Kind {
            Unknown,  // no request of ours has this id
            Waited,   // the caller's subscribe gets it
            Late,     // the caller had stopped waiting: granted topics kept, refused ones removed
            Restore,  // a re-subscription after a reconnection
        };
        Kind kind = Kind::Unknown;
        std::vector<std::string> granted;
        std::vector<std::string> refused;      // no longer in the set (Restore: still wanted)
        std::vector<std::string> refusedKept;  // refused, but an earlier entry of the topic stays
    };

    // Records the topic as wanted. While connected, queues a request for it
    // and returns the request's id for outcome(); while not, returns none:
    // the restore after the reconnection subscribes it.
    std::optional<std::uint64_t> add(const std::string& topic, std::uint8_t qos);

    // The broker's answer once it has come (and the request is forgotten):
    // no error when granted; "subscription refused by the broker for
    // <topic>"; "connection lost before the subscription was acknowledged".
    // None while the request waits.
    std::optional<Err> outcome(std::uint64_t id);
    // The caller stops waiting after `bound`: the request goes on as a late
    // one. Gives "no subscription acknowledgement within N s".
    Err gaveUp(std::uint64_t id, std::chrono::milliseconds bound);

    // The requests to send, oldest first.
    std::vector<Queued> takeQueued();
    // The request went out with this packet id.
    void sent(std::uint64_t id, int mid);

    // The connection is up. Returns every wanted topic for the restore;
    // topics added from now on get requests of their own.
    Topics restoring();
    // A re-subscription of these topics went out.
    void restoreSent(int mid, std::vector<std::string> topics);

    // The broker's answer for a packet id, one return code per topic of the
    // request (0x80 and above: refused).
    Answer answered(int mid, const std::vector<int>& codes);

    // The connection is gone. Requests sent or queued on it end as
    // "connection lost" for their waiters; their topics stay wanted. Topics
    // added from now on wait for the restore.
    void connectionLost();

    Topics topics() const { return wanted_; }
    // The topic's QoS while it is wanted.
    std::optional<std::uint8_t> qosOf(const std::string& topic) const;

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

    void finish(std::map<std::uint64_t, Request>::iterator it, Err result);

    Topics wanted_;
    std::map<std::uint64_t, Request> requests_;
    std::map<int, std::uint64_t> byMid_;                 // sent requests of the caller
    std::map<int, std::vector<std::string>> restoring_;  // sent re-subscriptions
    std::uint64_t nextId_ = 1;
    bool live_ = false;  // connected and the restore handed out: new topics are sent at once
};

}  // namespace mp::mqtt
