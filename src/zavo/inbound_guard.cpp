#include "zavo/inbound_guard.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/errno_text.h"

namespace mp::zavo {
namespace {

// Bytes held for either side before the guard stops reading from the other.
constexpr std::size_t kHold = 64 * 1024;
// Publications kept from the client and not yet seen by the session: a
// bound, in case the client never reports one (it then drops the connection).
constexpr std::size_t kMaxDropped = 100;

constexpr std::uint8_t kPublish = 0x30;

void appendLength(std::string& out, std::size_t n) {
    do {
        auto byte = static_cast<std::uint8_t>(n % 128);
        n /= 128;
        if (n > 0) byte |= 0x80;
        out += static_cast<char>(byte);
    } while (n > 0);
}

std::uint8_t at(const std::string& s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// Sends what the socket takes now of `pending` and drops that from it.
// Returns whether bytes went out; `failed` gets the errno of a socket that
// takes nothing any more, 0 otherwise.
bool sendSome(int fd, std::string& pending, int& failed) {
    failed = 0;
    const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n > 0) {
        pending.erase(0, static_cast<std::size_t>(n));
        return true;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) failed = errno;
    return false;
}

}  // namespace

// ---- the filter ------------------------------------------------------------------

std::vector<DroppedPublish> InboundFilter::feed(std::string_view in, std::string& out) {
    std::vector<DroppedPublish> dropped;
    std::size_t i = 0;
    while (i < in.size()) {
        switch (state_) {
            case State::Refused:
                return dropped;
            case State::Raw:
                out.append(in.substr(i));
                i = in.size();
                break;
            case State::Header: {
                header_ += in[i++];
                if (header_.size() == 1) break;  // the packet type
                if (at(header_, header_.size() - 1) & 0x80) {
                    if (header_.size() == 5) {
                        // A fifth length byte is no MQTT: the rest passes as
                        // it is, for the client to refuse.
                        out += header_;
                        header_.clear();
                        state_ = State::Raw;
                    }
                    break;
                }
                remaining_ = 0;
                for (std::size_t k = header_.size() - 1; k >= 1; --k)
                    remaining_ = remaining_ * 128 + (at(header_, k) & 0x7F);
                headerDone(out);
                break;
            }
            case State::VariableHeader: {
                const std::size_t take = std::min(variableNeed_ - variable_.size(), in.size() - i);
                variable_.append(in.substr(i, take));
                i += take;
                if (variable_.size() == variableNeed_ && variableHeaderDone(out, dropped)) {
                    header_.clear();
                    variable_.clear();
                }
                break;
            }
            case State::Pass:
            case State::Skip: {
                const std::size_t take = std::min(left_, in.size() - i);
                if (state_ == State::Pass) out.append(in.substr(i, take));
                i += take;
                left_ -= take;
                if (left_ == 0) state_ = State::Header;
                break;
            }
        }
    }
    return dropped;
}

// The fixed header is complete: a PUBLISH that may be too large waits for its
// topic and packet id; anything else passes.
void InboundFilter::headerDone(std::string& out) {
    const bool publish = (at(header_, 0) & 0xF0) == kPublish;
    if (publish && remaining_ > limit_ && remaining_ >= 2) {
        variable_.clear();
        variableNeed_ = 2;
        state_ = State::VariableHeader;
        return;
    }
    if (!publish && remaining_ > limit_) {
        state_ = State::Refused;
        return;
    }
    out += header_;
    header_.clear();
    left_ = remaining_;
    state_ = left_ > 0 ? State::Pass : State::Header;
}

// The part of a large PUBLISH's variable header read so far is complete.
// False while more of it is needed.
bool InboundFilter::variableHeaderDone(std::string& out, std::vector<DroppedPublish>& dropped) {
    const std::size_t topicLength = (static_cast<std::size_t>(at(variable_, 0)) << 8) | at(variable_, 1);
    const int qos = (at(header_, 0) >> 1) & 3;
    const std::size_t need = 2 + topicLength + (qos > 0 ? 2 : 0);
    if (variableNeed_ == 2 && need > 2 && need <= remaining_) {
        variableNeed_ = need;
        return false;  // the topic and the packet id are still to come
    }
    const std::size_t payload = remaining_ - variable_.size();
    if (need > remaining_ || payload <= limit_) {
        // Not too large after all (a long topic), or not a well-formed
        // PUBLISH: the client gets it as it is.
        out += header_;
        out += variable_;
        left_ = payload;
        state_ = left_ > 0 ? State::Pass : State::Header;
        return true;
    }
    // The same packet without its payload; the payload is skipped.
    out += header_[0];
    appendLength(out, variable_.size());
    out += variable_;
    DroppedPublish d;
    d.topic = variable_.substr(2, topicLength);
    if (qos > 0) d.mid = (at(variable_, 2 + topicLength) << 8) | at(variable_, 3 + topicLength);
    d.payloadBytes = payload;
    dropped.push_back(std::move(d));
    left_ = payload;
    state_ = State::Skip;
    return true;
}

// ---- the guard -------------------------------------------------------------------

Err InboundGuard::attach(int clientFd) {
    detach();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0)
        return error("socketpair: " + errnoText(errno));
    // The connection stays open under a descriptor of the guard's own ...
    const int broker = ::fcntl(clientFd, F_DUPFD_CLOEXEC, 0);
    // ... while the client's descriptor now leads to the pair (non-blocking,
    // as the client had it).
    if (broker < 0 || ::dup3(pair[0], clientFd, O_CLOEXEC) < 0) {
        const int e = errno;
        if (broker >= 0) ::close(broker);
        ::close(pair[0]);
        ::close(pair[1]);
        return error("taking over the connection: " + errnoText(e));
    }
    ::close(pair[0]);
    ::fcntl(broker, F_SETFL, ::fcntl(broker, F_GETFL) | O_NONBLOCK);
    broker_ = broker;
    local_ = pair[1];
    brokerOpen_ = localOpen_ = true;
    brokerErrno_ = 0;
    filter_.emplace(payloadLimit_);
    return {};
}

void InboundGuard::detach() {
    if (broker_ >= 0) ::close(broker_);
    if (local_ >= 0) ::close(local_);
    broker_ = local_ = -1;
    brokerOpen_ = localOpen_ = false;
    up_.clear();
    down_.clear();
    dropped_.clear();
    filter_.reset();
}

void InboundGuard::watch(std::vector<pollfd>& fds) const {
    if (!attached()) return;
    short toBroker = 0;
    if (brokerOpen_ && down_.size() < kHold) toBroker |= POLLIN;
    if (brokerOpen_ && !up_.empty()) toBroker |= POLLOUT;
    if (toBroker) fds.push_back({broker_, toBroker, 0});
    short toClient = 0;
    if (localOpen_ && up_.size() < kHold) toClient |= POLLIN;
    if (localOpen_ && !down_.empty()) toClient |= POLLOUT;
    if (toClient) fds.push_back({local_, toClient, 0});
}

void InboundGuard::brokerEnded(int err) {
    brokerOpen_ = false;
    brokerErrno_ = err;
    up_.clear();
}

void InboundGuard::clientEnded() {
    localOpen_ = false;
    down_.clear();
}

void InboundGuard::pump() {
    if (!attached()) return;
    char buf[16 * 1024];
    for (bool moved = true; moved;) {
        moved = false;
        // From the client to the broker, unchanged.
        if (localOpen_ && up_.size() < kHold) {
            const ssize_t n = ::read(local_, buf, std::min(sizeof buf, kHold - up_.size()));
            if (n > 0) {
                up_.append(buf, static_cast<std::size_t>(n));
                moved = true;
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                clientEnded();  // the client closed its end
            }
        }
        int failed = 0;
        if (brokerOpen_ && !up_.empty()) {
            if (sendSome(broker_, up_, failed))
                moved = true;
            else if (failed)
                brokerEnded(failed);
        }
        // From the broker to the client, packet by packet.
        if (brokerOpen_ && down_.size() < kHold) {
            const ssize_t n = ::read(broker_, buf, sizeof buf);
            if (n > 0) {
                for (auto& d : filter_->feed(std::string_view(buf, static_cast<std::size_t>(n)), down_)) {
                    if (dropped_.size() >= kMaxDropped) dropped_.pop_front();
                    dropped_.push_back(std::move(d));
                }
                if (filter_->refused()) brokerEnded(EMSGSIZE);
                moved = true;
            } else if (n == 0) {
                brokerEnded(0);
            } else if (errno != EAGAIN && errno != EINTR) {
                brokerEnded(errno);
            }
        }
        if (localOpen_ && !down_.empty()) {
            if (sendSome(local_, down_, failed))
                moved = true;
            else if (failed)
                clientEnded();
        }
    }
    // The broker's end reaches the client after the bytes that came before it.
    if (!brokerOpen_ && down_.empty() && localOpen_) {
        ::shutdown(local_, SHUT_WR);
        localOpen_ = false;
    }
}

std::optional<DroppedPublish> InboundGuard::takeDropped(const std::string& topic, int mid) {
    if (dropped_.empty() || dropped_.front().topic != topic || dropped_.front().mid != mid) return std::nullopt;
    DroppedPublish d = std::move(dropped_.front());
    dropped_.pop_front();
    return d;
}

}  // namespace mp::zavo
