// Captures the process logger's lines for a test.
//
//   mp::test::CapturedLog log;                       // sink installed, level debug
//   ...
//   EXPECT_TRUE(log.waitFor("Received frame", std::chrono::seconds(2)));
//   EXPECT_EQ(log.count("WARN"), 0u);
//
// Lines are kept without their colour codes and line end, e.g.
//   DEBU[2024-01-01T10:00:00.5] Received frame   frame="{32 0 [0] 53}" service=ncp signature=0x0000 type="SoC ping"
// parsed() splits each line into level, message and fields, so a test can
// check a line's exact message and exact set of fields. The destructor
// removes the sink and sets the level back to info. One capture at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"

namespace mp::test {

struct LogLine {
    std::string level;  // WARN, DEBU, ...
    std::string message;
    std::map<std::string, std::string> fields;  // values unquoted
};

class CapturedLog {
public:
    explicit CapturedLog(mp::log::Level level = mp::log::Level::Debug);
    ~CapturedLog();
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<std::string> lines() const;
    std::vector<LogLine> parsed() const;
    // The messages of the lines at one level tag ("WARN", "DEBU").
    std::vector<std::string> messages(const std::string& level) const;
    // Lines that contain every one of the texts.
    std::vector<std::string> matching(const std::vector<std::string>& texts) const;
    std::size_t count(const std::string& text) const;
    // Waits until n lines contain text; false if bound ran out.
    bool waitFor(const std::string& text, std::chrono::milliseconds bound, std::size_t n = 1) const;
    // Lines at a level tag ("INFO") with exactly this message and no fields.
    int countLine(const std::string& level, const std::string& message) const;
    bool waitLine(const std::string& level, const std::string& message, int n,
                  std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
    static bool isLine(const std::string& line, const std::string& level, const std::string& message);
    void clear();

    // The text without its colour sequences (ESC [ ... m); the line end stays.
    static std::string stripColours(std::string_view line);
    // Splits a line without colour codes: TAG[time] message<pad>  key=value ...
    static LogLine parse(const std::string& line);

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<std::string> lines_;  // guarded by mutex_
};

}  // namespace mp::test
