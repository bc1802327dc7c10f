#include "common/supervisor.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "common/notify_socket.h"
#include "common/process_end.h"

namespace mp::supervisor {
namespace {

constexpr std::size_t kMaxStatus = 200;

std::string notification(std::string_view text) {
    std::string message = "STATUS=";
    for (char c : text.substr(0, kMaxStatus)) {
        const auto u = static_cast<unsigned char>(c);
        message += (u < 0x20 || u == 0x7f) ? ' ' : c;
    }
    return message;
}

// The supervisor's socket, from NOTIFY_SOCKET; none without it or when its
// value is no address (nothing is sent then, as without a supervisor).
const std::optional<notify::Address>& supervisorSocket() {
    static const std::optional<notify::Address> socket = []() -> std::optional<notify::Address> {
        const char* value = std::getenv("NOTIFY_SOCKET");
        if (value == nullptr) return std::nullopt;
        auto parsed = notify::parseAddress(value);
        if (!parsed.ok()) return std::nullopt;
        return parsed.value;
    }();
    return socket;
}

// A notification waits while the supervisor's queue is full (systemd reads
// it promptly, but its queue holds few datagrams). The
// agent's threads therefore never call it: they leave their status in a
// short queue and a sender thread of its own, started with the first status,
// sends it. Every stage is sent, in order, however fast the next one comes;
// only the upload's progress is coalesced: a count still waiting is replaced
// by the next one. The queue is bounded: when a supervisor that does not
// read lets it fill, the oldest status waiting is dropped, so the latest
// always gets through.
struct Sender {
    static constexpr std::size_t kQueued = 16;

    struct Entry {
        std::string message;
        bool progress;
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Entry> waiting;  // guarded by mutex
    bool sending = false;       // guarded by mutex
    bool started = false;       // guarded by mutex
    bool ended = false;         // the last status was given; guarded by mutex

    // Sends what is queued; runs until the process ends.
    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return !waiting.empty(); });
            const std::string message = std::move(waiting.front().message);
            waiting.pop_front();
            sending = true;
            lock.unlock();
            (void)notify::send(*supervisorSocket(), message);  // a failure is dropped
            lock.lock();
            sending = false;
            changed.notify_all();
        }
    }

    // Caller holds the lock.
    void put(std::string message, bool progress = false) {
        if (progress && !waiting.empty() && waiting.back().progress) {
            waiting.back().message = std::move(message);
        } else {
            if (waiting.size() == kQueued) waiting.pop_front();
            waiting.push_back({std::move(message), progress});
        }
        if (!started) {
            started = true;
            std::thread([this] { run(); }).detach();  // blocks on its queue; ends with the process
        }
        changed.notify_all();
    }
};

Sender& sender() {
    static Sender* s = new Sender();  // used until the process ends
    return *s;
}

bool haveSupervisor() { return supervisorSocket().has_value(); }

void enqueue(std::string_view text, bool progress) {
    if (!haveSupervisor()) return;
    Sender& s = sender();
    std::lock_guard lock(s.mutex);
    if (!s.ended) s.put(notification(text), progress);
}

}  // namespace

void status(std::string_view text) { enqueue(text, false); }

void lastStatus(int exitStatus, std::string_view why, std::chrono::milliseconds bound, Clock& clock) {
    if (!haveSupervisor()) return;
    Sender& s = sender();
    std::unique_lock lock(s.mutex);
    if (s.ended) return;
    s.ended = true;  // whatever another thread still reports, this is the last status
    if (exitStatus == 1) s.put(notification("Failed: " + std::string(why)));
    if (exitStatus > 128) s.put(notification("Stopped by " + std::string(why)));
    (void)clock.waitFor(lock, s.changed, bound, [&s] { return s.waiting.empty() && !s.sending; });
}

void reportEnding() {
    process_end::addHook([](const process_end::Ending& ending) { lastStatus(ending.status, ending.why); });
}

std::string UploadStatus::text(std::size_t sent, std::size_t blocks) {
    const std::size_t percent = blocks == 0 ? 100 : sent * 100 / blocks;
    return "Updating co-processor firmware: " + std::to_string(percent) + "% (" + std::to_string(sent) + "/" +
           std::to_string(blocks) + " blocks)";
}

void UploadStatus::operator()(std::size_t sent, std::size_t blocks) {
    const auto now = clock_.now();
    if (started_ && sent < blocks && now - last_ < interval_) return;
    started_ = true;
    last_ = now;
    enqueue(text(sent, blocks), true);
}

}  // namespace mp::supervisor
