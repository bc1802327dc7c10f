// Received messages on their way from the network thread to the delivery
// thread, in arrival order.
//
// Bounded by a number of messages and a number of bytes (topic and payload).
// The network thread never waits here: a message that does not fit is
// refused at once (the caller drops it with a line naming its topic), so that
// the thread keeps reading, acknowledging and answering keep-alives however
// slow the delivery is. A message larger than the byte bound is still taken
// when the queue is empty: the client has it in memory already.
//
// Threads: tryPush on the network thread, pop on the delivery thread, close
// on the thread that stops; every member is guarded by mutex_.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mp::zavo {

struct Incoming {
    std::string topic;
    std::string payload;
};

class ReceiveQueue {
public:
    ReceiveQueue(std::size_t maxMessages, std::size_t maxBytes);

    // Takes the message when it fits (moving from it) and returns true;
    // otherwise, or once closed, leaves it alone and returns false.
    bool tryPush(Incoming& in);
    // Waits for the oldest message; nothing once closed.
    std::optional<Incoming> pop();
    // Ends the queue: waiting pops return, later pushes fail. Returns the
    // messages never popped.
    std::vector<Incoming> close();

private:
    const std::size_t maxMessages_;
    const std::size_t maxBytes_;
    std::mutex mutex_;
    std::condition_variable notEmpty_;
    std::deque<Incoming> items_;
    std::size_t bytes_ = 0;
    bool closed_ = false;
};

}  // namespace mp::zavo
