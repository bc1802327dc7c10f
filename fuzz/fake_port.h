// What the fuzz targets share: the log set-up, the fuzzer's input cut into
// chunks (a length byte, then that many bytes), a port whose reads hand out
// the chunks and then "closed" (with answerRequests, each frame written is
// answered with a response of the same signature whose data are the next
// chunk), and a requester that answers each request with the next chunk.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "common/log.h"
#include "ncp/link/frame.h"
#include "ncp/link/requester.h"
#include "ncp/link/serial_port.h"

namespace mp::fuzz {

// Once per process: every line is formatted (debug level, so the debug lines'
// fields are built too) and dropped, unless MP_FUZZ_LOG is set, which shows
// them on standard error (to read what a reproducer does). A fatal line is a
// finding: it aborts, so the fuzzer keeps the input, instead of ending the
// process quietly with status 1.
inline void setUpLogs() {
    static const bool done = [] {
        if (std::getenv("MP_FUZZ_LOG") != nullptr)
            log::setSink([](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); });
        else
            log::setSink([](std::string_view) {});
        log::setLevel(log::Level::Debug);
        log::setFatalHandler([] { std::abort(); });
        return true;
    }();
    (void)done;
}

class ChunkSource {
public:
    ChunkSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    // A length byte, then up to that many bytes.
    ncp::Bytes next() {
        if (empty()) return {};
        std::size_t n = data_[pos_++];
        n = std::min(n, size_ - pos_);
        ncp::Bytes out(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

class FakePort final : public ncp::Port {
public:
    FakePort(ChunkSource& src, bool answerRequests) : src_(src), answer_(answerRequests) {}

    ncp::ReadOutcome read(std::uint8_t* buf, std::size_t cap, std::optional<std::chrono::milliseconds>) override {
        std::unique_lock lock(mutex_);
        if (answer_) cv_.wait(lock, [&] { return closed_ || !pending_.empty(); });
        if (!pending_.empty()) return takeLocked(buf, cap);
        if (closed_) return {0, ncp::ReadStatus::Closed, error(ncp::kPortClosedText)};
        auto chunk = src_.next();
        if (chunk.empty()) return {0, ncp::ReadStatus::Closed, error(ncp::kPortClosedText)};
        pending_.insert(pending_.end(), chunk.begin(), chunk.end());
        return takeLocked(buf, cap);
    }
    Result<std::size_t> write(const std::uint8_t* data, std::size_t len) override {
        std::lock_guard lock(mutex_);
        if (answer_ && len >= 5) {
            ncp::Frame rsp{data[2], data[3], src_.next(), 0};
            if (rsp.Data.size() > 255) rsp.Data.resize(255);
            auto bytes = rsp.toBytes();
            pending_.insert(pending_.end(), bytes.begin(), bytes.end());
            cv_.notify_all();
        }
        return {len, {}};
    }
    Err close() override {
        std::lock_guard lock(mutex_);
        closed_ = true;
        cv_.notify_all();
        return {};
    }
    void wake() override {}

private:
    ncp::ReadOutcome takeLocked(std::uint8_t* buf, std::size_t cap) {
        std::size_t n = std::min(cap, pending_.size());
        std::copy_n(pending_.begin(), n, buf);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n));
        return {n, ncp::ReadStatus::Data, {}};
    }

    ChunkSource& src_;
    const bool answer_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::uint8_t> pending_;
    bool closed_ = false;
};

// Answers every request with the next chunk as its data; "TIMEOUT" once
// the input is used up.
class ChunkRequester final : public ncp::Requester {
public:
    explicit ChunkRequester(ChunkSource& src) : src_(src) {}
    Result<ncp::Frame> sendSync(const ncp::Frame& rq, std::uint8_t) override {
        if (src_.empty()) return {{}, error("TIMEOUT")};
        return {ncp::Frame{rq.Group, rq.Code, src_.next(), 0}, {}};
    }

private:
    ChunkSource& src_;
};

}  // namespace mp::fuzz
