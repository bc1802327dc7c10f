/*
 * Collects each logger line, stripped of colour codes and line ends, in a mutex-guarded vector and
 * wakes waiters on a condition variable for every new line. The constructor installs the sink and
 * the destructor removes it. parse() and isLine() read the layout TAG[time] message, padded to 44
 * columns, then fields.
 */
#include "support/captured_log.h"

#include <algorithm>
#include <cstdio>

namespace mp::test {

// Skips from each ESC through the next 'm' inclusive; an ESC with no 'm' after it drops the rest
// of the line.
std::string CapturedLog::stripColours(std::string_view line) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\x1b') {
            while (i < line.size() && line[i] != 'm') ++i;
            continue;
        }
        out += line[i];
    }
    return out;
}

CapturedLog::CapturedLog(mp::log::Level level) {
    mp::log::setLevel(level);
    mp::log::setSink([this](std::string_view line) {
        std::string clean = stripColours(line);
        while (!clean.empty() && clean.back() == '\n') clean.pop_back();
        // A fatal line ends the test process: show it, or the end is a mystery.
        if (clean.rfind("FATA", 0) == 0) std::fprintf(stderr, "fatal line logged: %s\n", clean.c_str());
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(clean));
        }
        // Notified after the lock is released, so a woken waiter can take the mutex at once.
        cv_.notify_all();
    });
}

CapturedLog::~CapturedLog() {
    mp::log::setSink(nullptr);
    // The logger is left at Info, whatever level was set before the capture.
    mp::log::setLevel(mp::log::Level::Info);
}

std::vector<std::string> CapturedLog::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

// An empty texts list keeps every line, since all_of over nothing holds.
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
    // Counts under the held lock rather than through lines(), which would lock the non-recursive
    // mutex a second time; countLine and waitLine do the same.
    return cv_.wait_for(lock, bound, [&] {
        return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
                   return l.find(text) != std::string::npos;
               })) >= n;
    });
}

std::vector<LogLine> CapturedLog::parsed() const {
    std::vector<LogLine> out;
    for (const auto& raw : lines()) out.push_back(parse(raw));
    return out;
}

std::vector<std::string> CapturedLog::messages(const std::string& level) const {
    std::vector<std::string> out;
    for (const auto& l : parsed())
        if (l.level == level) out.push_back(l.message);
    return out;
}

LogLine CapturedLog::parse(const std::string& s) {
    LogLine line;
    auto open = s.find('[');
    auto close = s.find("] ");
    // With no '[' the whole string becomes the level; with no "] " the line has a level only.
    line.level = s.substr(0, open);
    if (close == std::string::npos) return line;
    std::string rest = s.substr(close + 2);
    // The message is padded to 44 columns and followed by a space; each
    // field starts with a space, so two spaces end the message.
    auto end = rest.find("  ");
    // Example: rest "Received frame   frame=x" has its first double space at index 14, giving
    // message "Received frame"; the loop below then reads key "frame" with value "x".
    line.message = rest.substr(0, end);
    while (!line.message.empty() && line.message.back() == ' ') line.message.pop_back();
    if (end == std::string::npos) return line;
    std::size_t i = end;
    while (i < rest.size()) {
        while (i < rest.size() && rest[i] == ' ') ++i;
        if (i >= rest.size()) break;
        auto eq = rest.find('=', i);
        if (eq == std::string::npos) break;
        std::string key = rest.substr(i, eq - i);
        i = eq + 1;
        std::string value;
        // Quoted values keep the character after each backslash and skip the closing quote;
        // unquoted values end at the next space.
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

bool CapturedLog::isLine(const std::string& line, const std::string& level, const std::string& message) {
    // TAG[time] message, padded to 44 columns, and one space.
    std::string tail = "] " + message;
    // Example: message "Connected" gives "] Connected" (11 chars), padded to 46 and then given one
    // more space, 47 chars in all; a line with fields after the message cannot end so.
    if (tail.size() < 46) tail.append(46 - tail.size(), ' ');
    tail += ' ';
    return line.starts_with(level + "[") && line.ends_with(tail);
}

int CapturedLog::countLine(const std::string& level, const std::string& message) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return isLine(l, level, message); }));
}

bool CapturedLog::waitLine(const std::string& level, const std::string& message, int n,
                           std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [&] {
        return std::count_if(lines_.begin(), lines_.end(),
                             [&](const std::string& l) { return isLine(l, level, message); }) >= n;
    });
}

// Only the stored lines go; the sink stays installed and keeps capturing.
void CapturedLog::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

}  // namespace mp::test
