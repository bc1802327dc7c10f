// Test doubles for code that talks to the chip through a Requester, and a
// capture of log lines split into level, message and fields.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/log.h"
#include "ncp/frame.h"
#include "ncp/requester.h"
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

struct LogLine {
    std::string level;  // WARN, DEBU, ...
    std::string message;
    std::map<std::string, std::string> fields;  // values unquoted
};

// A CapturedLog whose lines come split into level, message and fields, so
// tests can check a line's exact message and exact set of fields.
class LogCapture {
public:
    explicit LogCapture(log::Level level = log::Level::Debug) : log_(level) {}

    std::vector<LogLine> lines() const {
        std::vector<LogLine> out;
        for (const auto& raw : log_.lines()) out.push_back(parse(raw));
        return out;
    }
    // The messages of the lines at one level tag ("WARN", "DEBU").
    std::vector<std::string> messages(const std::string& level) const {
        std::vector<std::string> out;
        for (const auto& l : lines())
            if (l.level == level) out.push_back(l.message);
        return out;
    }

    // Splits a line without colour codes: TAG[time] message<pad>  key=value ...
    static LogLine parse(const std::string& s) {
        LogLine line;
        auto open = s.find('[');
        auto close = s.find("] ");
        line.level = s.substr(0, open);
        std::string rest = s.substr(close + 2);
        // The message is padded to 44 columns and followed by a space; each
        // field starts with a space, so two spaces end the message.
        auto end = rest.find("  ");
        line.message = rest.substr(0, end);
        while (!line.message.empty() && line.message.back() == ' ') line.message.pop_back();
        if (end == std::string::npos) return line;
        std::size_t i = end;
        while (i < rest.size()) {
            while (i < rest.size() && rest[i] == ' ') ++i;
            if (i >= rest.size()) break;
            auto eq = rest.find('=', i);
            std::string key = rest.substr(i, eq - i);
            i = eq + 1;
            std::string value;
            if (i < rest.size() && rest[i] == '"') {
                ++i;
                while (i < rest.size() && rest[i] != '"') {
                    if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
                    value += rest[i++];
                }
                ++i;
            } else {
                while (i < rest.size() && rest[i] != ' ') value += rest[i++];
            }
            line.fields[key] = value;
        }
        return line;
    }

private:
    CapturedLog log_;
};

}  // namespace mp::test
