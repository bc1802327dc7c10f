#include "support/captured_log.h"

#include <algorithm>
#include <cstdio>

namespace mp::test {

std::string CapturedLog::stripColours(std::string_view line) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\x1b') {
            while (i < line.size() && line[i] != 'm') ++i;
            continue;
        }
        out += line[i];
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

CapturedLog::CapturedLog(mp::log::Level level) {
    mp::log::setLevel(level);
    mp::log::setSink([this](std::string_view line) {
        std::string clean = stripColours(line);
        // A fatal line ends the test process: show it, or the end is a mystery.
        if (clean.rfind("FATA", 0) == 0) std::fprintf(stderr, "fatal line logged: %s\n", clean.c_str());
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(clean));
        }
        cv_.notify_all();
    });
}

CapturedLog::~CapturedLog() {
    mp::log::setSink(nullptr);
    mp::log::setLevel(mp::log::Level::Info);
}

std::vector<std::string> CapturedLog::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> CapturedLog::matching(const std::vector<std::string>& texts) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
        if (std::all_of(texts.begin(), texts.end(),
                        [&](const std::string& t) { return l.find(t) != std::string::npos; }))
            out.push_back(l);
    return out;
}

std::size_t CapturedLog::count(const std::string& text) const { return matching({text}).size(); }

bool CapturedLog::waitFor(const std::string& text, std::chrono::milliseconds bound, std::size_t n) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [&] {
        return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
                   return l.find(text) != std::string::npos;
               })) >= n;
    });
}

void CapturedLog::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

}  // namespace mp::test
