#include "ncp/link.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <set>
#include <utility>
#include <vector>

#include "common/log.h"
#include "ncp/vocabulary.h"

namespace mp::ncp {
namespace {

constexpr std::size_t kReadChunk = 100;     // bytes per port read
constexpr std::size_t kMaxFrame = 255 + 5;  // the longest frame on the wire
constexpr std::size_t kMinFrame = 5;
// How long one offer of the pause flag waits before the reader is woken again
// (see pauseReader).
constexpr std::chrono::milliseconds kWakeSlice{20};

// The one-shot response slot of one request: it keeps the first delivery (a
// frame, or no frame for a time-out) and ignores any later one.
class ResponseSlot {
public:
    void deliver(std::optional<Frame> frame) {
        {
            std::lock_guard lock(mutex_);
            if (value_) return;
            value_ = std::move(frame);
        }
        cv_.notify_all();
    }

    std::optional<Frame> wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return value_.has_value(); });
        return std::move(*value_);
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<std::optional<Frame>> value_;  // guarded by mutex_
};

void logFrame(const char* msg, const Frame& frame) {
    if (!log::enabled(log::Level::Debug)) return;
    const auto sig = frame.signature();
    log::ncp().debug(msg, {log::f("frame", frameText(frame)), log::f("type", frameTypeName(sig)),
                           log::f("signature", signatureText(sig))});
}

}  // namespace

// One handler registration. Whoever comes first, the reader with the response
// or the expiry timer with no frame, calls the handler; the other does nothing.
struct Link::Registration {
    explicit Registration(ResponseHandler h) : handler(std::move(h)) {}

    void deliver(std::optional<Frame> frame) {
        if (!delivered.exchange(true)) handler(std::move(frame));
    }

    ResponseHandler handler;
    std::atomic<bool> delivered{false};
    TimerService::Id timer = 0;  // guarded by Table::mutex
};

struct Link::Table {
    mutable std::mutex mutex;
    std::map<std::uint16_t, std::shared_ptr<Registration>> bySignature;  // guarded by mutex
    std::set<TimerService::Id> timers;                                   // pending expiry timers; guarded by mutex
};

Link::Link(Port& port, LinkOptions opts, TimerService& timers)
    : port_(port), opts_(opts), timers_(timers), table_(std::make_shared<Table>()) {}

Link::~Link() {
    stopReader();
    // Pending expiries would find the table gone (they hold it weakly); cancel
    // them so the timer thread has nothing left to do for this link.
    std::lock_guard lock(table_->mutex);
    for (auto id : table_->timers) timers_.cancel(id);
    table_->timers.clear();
}

Err Link::send(const Frame& frame) {
    logFrame("Sending frame", frame);
    // The length byte carries at most 255: a longer payload would go out with
    // a wrong length and checksum and desynchronise the chip, so it is refused.
    if (frame.Data.size() > 255) return error("Frame data longer than 255 bytes");
    const Bytes bytes = frame.toBytes();
    std::lock_guard lock(writeMutex_);  // frames of two threads never interleave
    return port_.write(bytes.data(), bytes.size()).err;
}

Result<Frame> Link::sendSync(const Frame& frame, std::uint8_t timeoutSeconds) {
    auto slot = std::make_shared<ResponseSlot>();
    // Registered before the write, so that even an immediate response finds it.
    registerHandler(
        frame.signature(), [slot](std::optional<Frame> response) { slot->deliver(std::move(response)); },
        timeoutSeconds);
    if (Err err = send(frame)) return {Frame{}, std::move(err)};
    // The expiry timer always delivers (no frame at the latest), so this wait ends.
    std::optional<Frame> response = slot->wait();
    if (!response) return {Frame{}, statusError(status::Timeout)};
    return {std::move(*response), {}};
}

void Link::registerHandler(std::uint16_t signature, ResponseHandler handler, std::uint8_t timeoutSeconds) {
    if (timeoutSeconds == 0) {
        log::ncp().warn("Invalid timeout value coercing to 1");
        timeoutSeconds = 1;
    }
    auto reg = std::make_shared<Registration>(std::move(handler));
    bool replaced = false;
    {
        std::lock_guard lock(table_->mutex);
        auto& entry = table_->bySignature[signature];
        replaced = entry != nullptr;
        entry = reg;
        // One timer for the full time-out, not cancelled by an early response.
        // It removes the entry only while the entry is still this registration,
        // and gives no frame to the requester only if nothing was delivered yet.
        std::weak_ptr<Table> weakTable = table_;
        const auto id = timers_.schedule(opts_.second * timeoutSeconds, [weakTable, reg, signature] {
            if (auto table = weakTable.lock()) {
                std::lock_guard guard(table->mutex);
                auto it = table->bySignature.find(signature);
                if (it != table->bySignature.end() && it->second == reg) table->bySignature.erase(it);
                table->timers.erase(reg->timer);
            }
            reg->deliver(std::nullopt);
        });
        reg->timer = id;  // the timer's callback needs this lock first, so it sees the id
        table_->timers.insert(id);
    }
    if (replaced)
        log::ncp().warn("Overwriting existing response handler", {log::f("signature", signatureText(signature))});
}

bool Link::hasHandler(std::uint16_t signature) const {
    std::lock_guard lock(table_->mutex);
    return table_->bySignature.count(signature) > 0;
}

void Link::dispatch(const Frame& frame) {
    std::shared_ptr<Registration> reg;
    {
        // Look-up and removal in one step: a registration made right after this
        // response cannot be removed by it.
        std::lock_guard lock(table_->mutex);
        auto it = table_->bySignature.find(frame.signature());
        if (it == table_->bySignature.end()) return;  // unsolicited or late: only the debug line
        reg = std::move(it->second);
        table_->bySignature.erase(it);
    }
    // Called inline on the reader: the handlers registered here only put the
    // frame into a one-shot slot and never block, so no task per response is
    // needed. The frame is a copy that owns its data bytes.
    reg->deliver(frame);
}

void Link::consume(std::vector<std::uint8_t>& buffer) {
    // Resynchronise on the first start-of-frame byte after each read.
    auto sof = std::find(buffer.begin(), buffer.end(), kSof);
    buffer.erase(buffer.begin(), sof);

    auto complete = [&] { return buffer.size() >= kMinFrame && buffer.size() >= std::size_t{buffer[1]} + 5; };
    if (!complete()) {
        log::ncp().debug("Partial frame received, awaiting more data");
        return;
    }
    while (complete()) {
        const std::size_t len = std::size_t{buffer[1]} + 5;
        Result<Frame> decoded = fromBytes(buffer.data(), len);
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(len));  // consumed either way
        if (decoded.err) {
            log::ncp().warn("Could not parse frame",
                            {log::f("error", decoded.err.text()), log::f("frame", frameText(decoded.value))});
            continue;
        }
        logFrame("Received frame", decoded.value);
        dispatch(decoded.value);
    }
}

void Link::run() {
    readerRunning_ = true;
    std::vector<std::uint8_t> buffer;  // received bytes not yet consumed; kept across a pause
    buffer.reserve(kMaxFrame + kReadChunk);
    std::array<std::uint8_t, kReadChunk> chunk{};
    bool paused = false;
    for (;;) {
        if (auto flag = pause_.tryReceive()) paused = *flag;
        // While paused the port belongs to someone else: block at the hand-over
        // point until `false` comes, without touching the port.
        while (paused) paused = pause_.receive();

        ReadOutcome r = port_.read(chunk.data(), chunk.size());
        switch (r.status) {
            case ReadStatus::Data:
                break;
            case ReadStatus::Woken:     // pauseReader() wants the hand-over checked
            case ReadStatus::TimedOut:  // not expected: the read has no bound
                continue;
            case ReadStatus::Closed:
                log::ncp().info("The serial port was closed");
                readerRunning_ = false;
                return;
            case ReadStatus::Failed:
                log::ncp().fatal("Serial port error", {log::f("error", r.err.text())});
            case ReadStatus::Eof:
                log::ncp().fatal("Serial port closed");
        }
        buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(r.n));
        consume(buffer);
    }
}

void Link::startReader() {
    if (reader_.joinable()) return;
    reader_ = std::thread([this] { run(); });
}

void Link::joinReader() {
    if (reader_.joinable()) reader_.join();
}

void Link::stopReader() {
    if (!reader_.joinable()) return;
    (void)port_.close();
    // A reader in a read sees the port closed at once; a paused one waits at
    // the hand-over point, so hand it `false` until it has left its loop.
    while (readerRunning_) (void)pause_.sendFor(false, kWakeSlice);
    reader_.join();
}

Err Link::handToReader(bool pause, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // The reader checks the hand-over point between reads. Wake its read in
    // progress so that the chip need not send anything. A wake consumed before
    // the offer is made would leave the reader back in a read, so the reader is
    // woken again for every slice until it has taken the value; a wake left
    // over only makes one later read return without data.
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return error(pause ? "reader did not pause" : "reader did not resume");
        port_.wake();
        if (pause_.sendFor(pause, std::min(left, kWakeSlice))) return {};
    }
}

Err Link::pauseReader(std::chrono::milliseconds bound) { return handToReader(true, bound); }

// A paused reader waits at the hand-over point and takes `false` at once; one
// that is not paused is in a read, and the wake lets it take the value too.
Err Link::resumeReader(std::chrono::milliseconds bound) { return handToReader(false, bound); }

}  // namespace mp::ncp
