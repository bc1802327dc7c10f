/*
 * Keeps the wanted topic-to-QoS map that each reconnection restores, beside the single requests a
 * caller waits on. add() records a topic and, only while live_, files a Queued request;
 * takeQueued() marks it Sent, sent() maps its packet id in byMid_, and answered() resolves it, or
 * a restore batch kept in restoring_. finish() parks the result as Done for outcome() to collect,
 * or drops the request when nobody waits any more. restoring() and connectionLost() flip live_,
 * which decides whether add() queues or only records.
 */
#include "mqtt/subscription_set.h"

#include <algorithm>

#include "mqtt/log_text.h"

namespace mp::mqtt {

std::optional<std::uint64_t> SubscriptionSet::add(const std::string& topic, std::uint8_t qos) {
    if (!live_) {
        wanted_[topic] = qos;  // the restore subscribes it
        return std::nullopt;
    }
    Request r;
    r.topic = topic;
    r.qos = qos;
    // before keeps the earlier QoS, so a refusal can put the old grant back instead of dropping
    // the topic.
    if (auto it = wanted_.find(topic); it != wanted_.end()) r.before = it->second;
    wanted_[topic] = qos;  // a repeated topic replaces its entry
    const std::uint64_t id = nextId_++;
    requests_.emplace(id, std::move(r));
    return id;
}

// A Done request is erased once its result is taken, so a second call for the same id gives "no
// such subscription request".
std::optional<Err> SubscriptionSet::outcome(std::uint64_t id) {
    auto it = requests_.find(id);
    if (it == requests_.end()) return error("no such subscription request");
    if (it->second.state != State::Done) return std::nullopt;
    Err result = std::move(it->second.result);
    requests_.erase(it);
    return result;
}

// The timeout error is returned whatever the request's state, even for an unknown id.
Err SubscriptionSet::gaveUp(std::uint64_t id, std::chrono::milliseconds bound) {
    auto it = requests_.find(id);
    if (it != requests_.end()) {
        if (it->second.state == State::Done) {
            requests_.erase(it);  // its end was told to nobody
        } else {
            it->second.waited = false;  // from now on its answer is a late one
        }
    }
    return error("no subscription acknowledgement within " + secondsText(bound) + " s");
}

std::vector<SubscriptionSet::Queued> SubscriptionSet::takeQueued() {
    std::vector<Queued> out;
    // requests_ is ordered by id and ids only grow, so the output runs oldest first.
    for (auto& [id, r] : requests_) {
        if (r.state != State::Queued) continue;
        r.state = State::Sent;
        out.push_back({id, r.topic, r.qos});
    }
    return out;
}

void SubscriptionSet::sent(std::uint64_t id, int mid) {
    auto it = requests_.find(id);
    if (it == requests_.end()) return;
    it->second.mid = mid;
    byMid_[mid] = id;
}

SubscriptionSet::Topics SubscriptionSet::restoring() {
    live_ = true;
    return wanted_;
}

void SubscriptionSet::restoreSent(int mid, std::vector<std::string> topics) { restoring_[mid] = std::move(topics); }

SubscriptionSet::Answer SubscriptionSet::answered(int mid, const std::vector<int>& codes) {
    Answer a;
    if (auto r = restoring_.find(mid); r != restoring_.end()) {
        a.kind = Answer::Kind::Restore;
        for (std::size_t i = 0; i < r->second.size(); ++i) {
            // A missing code counts as a refusal: 2 topics with 1 code refuse the second; refused
            // restore topics stay in wanted_.
            const bool refused = i >= codes.size() || codes[i] >= 0x80;
            (refused ? a.refused : a.granted).push_back(r->second[i]);
        }
        restoring_.erase(r);
        return a;
    }
    auto m = byMid_.find(mid);
    if (m == byMid_.end()) return a;
    auto it = requests_.find(m->second);
    byMid_.erase(m);
    if (it == requests_.end()) return a;

    // One refused code, or no code at all, refuses the whole request.
    const bool refused = codes.empty() || std::any_of(codes.begin(), codes.end(), [](int c) { return c >= 0x80; });
    const Request& r = it->second;
    // The topic is copied because finish() may erase the request that r refers to.
    const std::string topic = r.topic;
    if (refused) {
        if (r.before) {
            wanted_[topic] = *r.before;  // an earlier grant stays
            a.refusedKept.push_back(topic);
        } else {
            wanted_.erase(topic);
            a.refused.push_back(topic);
        }
    } else {
        a.granted.push_back(topic);
    }
    a.kind = it->second.waited ? Answer::Kind::Waited : Answer::Kind::Late;
    finish(it, refused ? error("subscription refused by the broker for " + topic) : Err{});
    return a;
}

void SubscriptionSet::connectionLost() {
    live_ = false;
    for (auto it = requests_.begin(); it != requests_.end();) {
        // next is taken first because finish() erases the entry when nobody waits for it.
        auto next = std::next(it);
        if (it->second.state != State::Done)
            finish(it, error("connection lost before the subscription was acknowledged"));
        it = next;
    }
    byMid_.clear();
    restoring_.clear();
}

std::optional<std::uint8_t> SubscriptionSet::qosOf(const std::string& topic) const {
    auto it = wanted_.find(topic);
    if (it == wanted_.end()) return std::nullopt;
    return it->second;
}

void SubscriptionSet::finish(std::map<std::uint64_t, Request>::iterator it, Err result) {
    if (!it->second.waited) {
        requests_.erase(it);
        return;
    }
    it->second.state = State::Done;
    it->second.result = std::move(result);
}

}  // namespace mp::mqtt
