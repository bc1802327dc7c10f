// Captures the process logger's lines for a test.
//
//   mp::test::CapturedLog log;                       // sink installed, level debug
//   ...
//   EXPECT_TRUE(log.waitFor("Received frame", std::chrono::seconds(2)));
//   EXPECT_EQ(log.count("WARN"), 0u);
//
// Lines are kept without their colour codes and line end, e.g.
//   DEBU[2024-01-01T10:00:00.5] Received frame   frame="{32 0 [0] 53}" service=ncp signature=0x0000 type="SoC ping"
// The destructor removes the sink and sets the level back to info. One
// capture at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"

namespace mp::test {

class CapturedLog {
public:
    explicit CapturedLog(mp::log::Level level = mp::log::Level::Debug);
    ~CapturedLog();
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<std::string> lines() const;
    // Lines that contain every one of the texts.
    std::vector<std::string> matching(const std::vector<std::string>& texts) const;
    std::size_t count(const std::string& text) const;
    // Waits until n lines contain text; false if bound ran out.
    bool waitFor(const std::string& text, std::chrono::milliseconds bound, std::size_t n = 1) const;
    void clear();

    static std::string stripColours(std::string_view line);

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<std::string> lines_;  // guarded by mutex_
};

}  // namespace mp::test
