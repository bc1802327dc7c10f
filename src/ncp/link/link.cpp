#include "ncp/link/link.h"

#include <array>
#include <condition_variable>
#include <set>
#include <utility>

#include "common/log.h"
#include "ncp/link/vocabulary.h"

namespace mp::ncp {
namespace {

constexpr std::size_t kLinkReadChunk = 100;  // bytes per port read
// How long one offer to resume a lending reader waits when the link stops.
constexpr std::chrono::milliseconds kWakeSlice{20};
// A lending reader waits at the hand-over point and takes the offer at once;
// this bound only matters if it has died meanwhile.
constexpr std::chrono::seconds kResumeBound{5};

const std::string kLentText = "Serial port is lent to the firmware update";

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
// or the expiry timer with no frame, claims it and calls the handler; the
// other does nothing. A lending registration makes the reader lend the port
// right behind its response (sendSyncAndLend).
struct Link::Registration {
    Registration(ResponseHandler h, bool l) : handler(std::move(h)), lends(l) {}

    bool claim() { return !delivered.exchange(true); }
    void deliver(std::optional<Frame> frame) {
        if (claim()) handler(std::move(frame));
    }

    ResponseHandler handler;
    const bool lends;
    std::atomic<bool> delivered{false};
    TimerService::Id timer = 0;  // guarded by Table::mutex
};

// What the reader's pass over its buffer ended with: a lending response,
// whose registration gets the frame once the port is lent.
struct Link::Lending {
    std::shared_ptr<Registration> reg;
    Frame frame;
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
    if (lent_) return error(kLentText);
    return writeFrame(frame);
}

Err Link::writeFrame(const Frame& frame) {
    logFrame("Sending frame", frame);
    // The length byte carries at most 255: a longer payload would go out with
    // a wrong length and checksum and desynchronise the chip, so it is refused.
    if (frame.Data.size() > 255) return error("Frame data longer than 255 bytes");
    const Bytes bytes = frame.toBytes();
    return writeRaw(bytes.data(), bytes.size()).err;
}

Result<std::size_t> Link::writeRaw(const std::uint8_t* data, std::size_t len) {
    std::lock_guard lock(writeMutex_);  // frames of two threads never interleave
    return port_.write(data, len);
}

Result<Frame> Link::sendSync(const Frame& frame, std::uint8_t timeoutSeconds) {
    // Refused at once while the port is lent: a request written now would go
    // into the transfer, and nobody would deliver its answer.
    if (lent_) return {Frame{}, error(kLentText)};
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

Result<Link::Lent> Link::sendSyncAndLend(const Frame& frame, std::uint8_t timeoutSeconds) {
    if (lent_) return {{}, error(kLentText)};
    auto slot = std::make_shared<ResponseSlot>();
    auto reg = registerRequest(
        frame.signature(), [slot](std::optional<Frame> response) { slot->deliver(std::move(response)); },
        timeoutSeconds, /*lends=*/true);
    Err writeErr = writeFrame(frame);
    // After a failed write nothing may lend the port any more. If a frame
    // with the signature was claimed meanwhile, the reader has already
    // stopped: the lease is made and ended at once below.
    if (writeErr && reg->claim()) return {{}, std::move(writeErr)};
    std::optional<Frame> response = slot->wait();
    if (!response) return {{}, writeErr ? std::move(writeErr) : statusError(status::Timeout)};
    Bytes held;
    {
        std::lock_guard lock(lendMutex_);
        held = std::move(heldForLease_);
        heldForLease_.clear();
    }
    PortLease lease(*this, port_, std::move(held));
    if (writeErr) return {{}, std::move(writeErr)};  // the lease ends here
    return {Lent{std::move(*response), std::move(lease)}, {}};
}

void Link::endLease(Bytes unread) {
    {
        std::lock_guard lock(lendMutex_);
        returned_ = std::move(unread);
    }
    lent_ = false;
    // The reader waits at the hand-over point; once it has ended (the link
    // stops), nobody takes the value and nothing needs to.
    if (readerRunning_ && !resume_.sendFor(true, kResumeBound) && readerRunning_)
        log::ncp().error("The serial reader did not resume after the firmware update");
}

void Link::registerHandler(std::uint16_t signature, ResponseHandler handler, std::uint8_t timeoutSeconds) {
    (void)registerRequest(signature, std::move(handler), timeoutSeconds, /*lends=*/false);
}

std::shared_ptr<Link::Registration> Link::registerRequest(std::uint16_t signature, ResponseHandler handler,
                                                          std::uint8_t timeoutSeconds, bool lends) {
    if (timeoutSeconds == 0) {
        log::ncp().warn("Invalid timeout value coercing to 1");
        timeoutSeconds = 1;
    }
    auto reg = std::make_shared<Registration>(std::move(handler), lends);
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
    return reg;
}

bool Link::hasHandler(std::uint16_t signature) const {
    std::lock_guard lock(table_->mutex);
    return table_->bySignature.count(signature) > 0;
}

std::shared_ptr<Link::Registration> Link::dispatch(const Frame& frame) {
    std::shared_ptr<Registration> reg;
    {
        // Look-up and removal in one step: a registration made right after this
        // response cannot be removed by it.
        std::lock_guard lock(table_->mutex);
        auto it = table_->bySignature.find(frame.signature());
        if (it == table_->bySignature.end()) return nullptr;  // unsolicited or late: only the debug line
        reg = std::move(it->second);
        table_->bySignature.erase(it);
    }
    if (!reg->claim()) return nullptr;  // its time-out came first
    if (reg->lends) return reg;         // the reader lends the port first, then hands the frame over
    // Called inline on the reader: the handlers registered here only put the
    // frame into a one-shot slot and never block, so no task per response is
    // needed. The frame is a copy that owns its data bytes.
    reg->handler(frame);
    return nullptr;
}

Link::Lending Link::consume(FrameReader& reader) {
    std::optional<Result<Frame>> next = reader.next();
    if (!next) {
        log::ncp().debug("Partial frame received, awaiting more data");
        return {};
    }
    for (; next; next = reader.next()) {
        if (next->err) {
            log::ncp().warn("Could not parse frame",
                            {log::f("error", next->err.text()), log::f("frame", frameText(next->value))});
            continue;
        }
        logFrame("Received frame", next->value);
        // The bytes behind a lending response are not the reader's any more.
        if (auto reg = dispatch(next->value)) return {std::move(reg), std::move(next->value)};
    }
    return {};
}

void Link::run() {
    readerRunning_ = true;
    FrameReader reader;  // received bytes not yet consumed; kept across a lease
    std::array<std::uint8_t, kLinkReadChunk> chunk{};
    for (;;) {
        ReadOutcome r = port_.read(chunk.data(), chunk.size());
        switch (r.status) {
            case ReadStatus::Data:
                break;
            case ReadStatus::Woken:     // a wake-up carries no data
            case ReadStatus::TimedOut:  // not expected: the read has no bound
                continue;
            case ReadStatus::Closed:
                log::ncp().info("The serial port was closed");
                readerRunning_ = false;
                return;
            case ReadStatus::Failed:
                log::ncp().fatal("Serial port error",
                                 {log::f("device", port_.device()), log::f("error", r.err.text())});
            case ReadStatus::Eof:  // the device went away (unplugged)
                log::ncp().fatal("Serial port closed", {log::f("device", port_.device())});
        }
        reader.append(chunk.data(), r.n);
        Lending lending = consume(reader);
        if (!lending.reg) continue;
        {
            std::lock_guard lock(lendMutex_);
            heldForLease_ = reader.take();
        }
        lent_ = true;
        lending.reg->handler(std::move(lending.frame));  // the requester makes its lease now
        // The port is lent: block at the hand-over point until the lease ends
        // (or the link stops), without touching the port; then take back
        // what the lessee did not read.
        (void)resume_.receive();
        std::lock_guard lock(lendMutex_);
        reader.append(std::exchange(returned_, {}));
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
    // A reader in a read sees the port closed at once; one that lent the
    // port waits at the hand-over point, so offer it to go on until it has
    // left its loop (it then finds the port closed).
    while (readerRunning_) (void)resume_.sendFor(true, kWakeSlice);
    reader_.join();
}

}  // namespace mp::ncp
