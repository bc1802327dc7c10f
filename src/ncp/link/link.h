// The serial link to the co-processor: the reader task that cuts the byte
// stream into frames, the handler table that matches responses to requests,
// the synchronous request every other part uses, and the lending of the port
// to the firmware update (PortLease).
//
// Threads:
// - the reader (run(), usually on the thread started by startReader()) is the
//   only reader of the port, except while the port is lent: then the lease's
//   holder is, and requests are refused until the lease ends;
// - send() and sendSync() may be called from any thread; frames are written
//   whole, one at a time (writeMutex_);
// - request expiry runs on the one timer thread (TimerService), one timer per
//   registration, never a thread per request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/handover.h"
#include "common/result.h"
#include "common/timer.h"
#include "ncp/link/frame.h"
#include "ncp/link/frame_reader.h"
#include "ncp/link/port_lease.h"
#include "ncp/link/requester.h"
#include "ncp/link/serial_port.h"

namespace mp::ncp {

struct LinkOptions {
    // Length of one protocol second: request time-outs are counted in these.
    // Tests shorten it so that TIMEOUT paths do not take seconds.
    std::chrono::milliseconds second{1000};
};

class Link : public Requester {
public:
    // A response handler gets the response frame, or no frame when its
    // request timed out. It is called at most once per registration.
    using ResponseHandler = std::function<void(std::optional<Frame>)>;

    explicit Link(Port& port, LinkOptions opts = {}, TimerService& timers = TimerService::shared());
    // If the reader was started: closes the port, lets a paused reader go and
    // joins it. A reader that was never started leaves the port alone.
    ~Link() override;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Writes one frame (one write of its wire form); waits for no answer.
    // Returns the write's error.
    Err send(const Frame& frame);

    // Registers a handler under the request's signature, writes the request
    // and waits for the response with that signature, or "TIMEOUT" after
    // timeoutSeconds protocol seconds (0 counts as 1). The status byte is not
    // checked. On a write error the registration stays until it expires.
    Result<Frame> sendSync(const Frame& frame, std::uint8_t timeoutSeconds) override;

    // Installs handler under signature for at most timeoutSeconds (0 counts
    // as 1, with a warning); a handler already there is replaced (warning).
    // The handler runs on the reader thread or on the timer thread and must
    // only hand its argument on: it must never block.
    void registerHandler(std::uint16_t signature, ResponseHandler handler, std::uint8_t timeoutSeconds);

    // True while a registration waits under signature (diagnostics and tests).
    bool hasHandler(std::uint16_t signature) const;

    // The reader task's body: runs until the port is closed (info line) or
    // fails (fatal line, the process ends).
    void run();
    void startReader();  // runs run() on a thread owned by the Link
    void joinReader();
    // Ends a started reader: closes the port, releases a paused reader and
    // joins it. Safe to call more than once.
    void stopReader();

    // A request after which the port is lent: like sendSync, but when the
    // response arrives the reader stops right behind that frame and the
    // caller gets the port as a lease, holding the bytes the reader had
    // already received after the frame. With "TIMEOUT" or a write error no
    // lease is made and the reader goes on.
    struct Lent {
        Frame response;
        PortLease lease;
    };
    Result<Lent> sendSyncAndLend(const Frame& frame, std::uint8_t timeoutSeconds);

    // True while a lease is out.
    bool lent() const { return lent_.load(); }

    const LinkOptions& options() const { return opts_; }
    // The timer service (and through it the clock) the link's waits run on.
    TimerService& timers() const { return timers_; }

private:
    friend class PortLease;
    struct Registration;
    struct Table;

    std::shared_ptr<Registration> registerRequest(std::uint16_t signature, ResponseHandler handler,
                                                  std::uint8_t timeoutSeconds, bool lends);
    Err writeFrame(const Frame& frame);
    Result<std::size_t> writeRaw(const std::uint8_t* data, std::size_t len);
    void endLease(Bytes unread);
    struct Lending;
    Lending consume(FrameReader& reader);
    std::shared_ptr<Registration> dispatch(const Frame& frame);

    Port& port_;
    const LinkOptions opts_;
    TimerService& timers_;
    std::shared_ptr<Table> table_;  // the handler table; shared with pending expiry timers
    std::mutex writeMutex_;         // one frame on the line at a time
    HandOver<bool> resume_;         // a reader that lent the port goes on; taken by the reader only
    std::thread reader_;
    std::atomic<bool> readerRunning_{false};  // set while run() is inside its loop
    std::atomic<bool> lent_{false};           // a lease is out: requests are refused
    std::mutex lendMutex_;
    Bytes heldForLease_;  // the reader's bytes behind the lending frame; guarded by lendMutex_
    Bytes returned_;      // bytes the lessee did not read, back to the reader; guarded by lendMutex_
};

}  // namespace mp::ncp
