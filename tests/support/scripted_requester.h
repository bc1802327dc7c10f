// Test doubles for code that talks to the chip through a Requester.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/log.h"
#include "ncp/link/frame.h"
#include "ncp/link/requester.h"
#include "support/captured_log.h"

namespace mp::test {

// Answers requests from a script kept per signature: each scripted answer
// (response data or an error text) is used once, in order. A request with
// nothing scripted for its signature gets "TIMEOUT", as from a silent chip.
// Every request is recorded with its timeout.
class ScriptedRequester : public ncp::Requester {
public:
    struct Sent {
        ncp::Frame frame;
        std::uint8_t timeoutSeconds;
    };

    void answer(std::uint16_t signature, ncp::Bytes data) { script_[signature].emplace_back(std::move(data)); }
    void fail(std::uint16_t signature, std::string error) { script_[signature].emplace_back(std::move(error)); }

    Result<ncp::Frame> sendSync(const ncp::Frame& request, std::uint8_t timeoutSeconds) override {
        sent.push_back({request, timeoutSeconds});
        auto& queue = script_[request.signature()];
        if (queue.empty()) return {{}, error("TIMEOUT")};
        auto next = std::move(queue.front());
        queue.pop_front();
        if (auto* text = std::get_if<std::string>(&next)) return {{}, error(*text)};
        ncp::Frame response;
        response.Group = request.Group;
        response.Code = request.Code;
        response.Data = std::get<ncp::Bytes>(std::move(next));
        return {response, {}};
    }

    std::vector<std::uint16_t> signatures() const {
        std::vector<std::uint16_t> out;
        for (const auto& s : sent) out.push_back(s.frame.signature());
        return out;
    }
    // Scripted answers that no request has used.
    std::size_t unused() const {
        std::size_t n = 0;
        for (const auto& [sig, queue] : script_) n += queue.size();
        return n;
    }

    std::vector<Sent> sent;

private:
    std::map<std::uint16_t, std::deque<std::variant<ncp::Bytes, std::string>>> script_;
};

}  // namespace mp::test
