// What the agent is doing, told to its supervisor.
//
// Under systemd with a notification socket (NOTIFY_SOCKET set; the unit
// allows it with NotifyAccess=main) every stage of a run is sent as a STATUS=
// notification (common/notify_socket.h), so that "systemctl status
// meshprobe" shows it, for example "Updating co-processor firmware: 45%
// (1229/2730 blocks)". Without a notification socket nothing is sent and
// nothing else changes; nor with a NOTIFY_SOCKET that is no address. The
// notifications leave from a thread of their own (a notification waits
// while the supervisor's queue is full), so a status never
// holds up the thread that gives it. Every stage is sent, in order; of the
// upload's progress, a count still waiting is replaced by the next one. A
// status that cannot be sent is dropped, and a supervisor that does not read
// loses the oldest statuses, never the latest.
//
// Stages: "Connecting to the message bus", "Discovering the co-processor",
// "Waiting 90 s before discovering the co-processor again", the upload's
// progress, "Waiting for the co-processor's update result", "Co-processor
// firmware updated", "Discovering the co-processor again", "Zigbee adapter
// acquired"; and how the run ended otherwise: "Failed: <fatal line's
// message> (<its error>)" or "Stopped by <signal>", sent before the process
// ends and never followed by another status.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/clock.h"

namespace mp::supervisor {

// Sends STATUS=<text>, soon. Control characters in the text (an error from outside
// may hold a line feed, which would start another assignment of the
// notification) are sent as spaces; the text is cut at 200 characters.
void status(std::string_view text);

// Tells the supervisor how the process ends: registers the hook (see
// lastStatus) run by a fatal line, an honoured stop and the exit after the
// start-up. Call once, at start-up.
void reportEnding();

// The last status: "Failed: <why>" for exit status 1, "Stopped by <why>" for
// a signal (128 + its number), none for other statuses; no status is sent
// after it. Returns once it has been sent, or after `bound` if the
// supervisor does not take it, so the process always ends.
void lastStatus(int exitStatus, std::string_view why, std::chrono::milliseconds bound = std::chrono::milliseconds(1000),
                Clock& clock = Clock::steady());

// The upload's progress as a status, "Updating co-processor firmware: 45%
// (1229/2730 blocks)": sent at most once per interval, except for the first
// and the last block count, which are always sent. Called on one thread.
class UploadStatus {
public:
    explicit UploadStatus(std::chrono::milliseconds interval = std::chrono::milliseconds(250),
                          Clock& clock = Clock::steady())
        : interval_(interval), clock_(clock) {}
    void operator()(std::size_t sent, std::size_t blocks);

    static std::string text(std::size_t sent, std::size_t blocks);

private:
    std::chrono::milliseconds interval_;
    Clock& clock_;
    Clock::time_point last_{};
    bool started_ = false;
};

}  // namespace mp::supervisor
