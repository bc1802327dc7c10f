// Received messages on their way from the MQTT client's connection task to
// the delivery task, in arrival order.
//
// Bounded by a number of messages and a number of bytes (topic and payload).
// The connection task never waits here: a message that does not fit is
// refused at once (the caller drops it with a line naming its topic), so that
// it keeps reading, acknowledging and answering keep-alives however slow the
// delivery is. A message larger than the byte bound is still taken when the
// queue is empty: the client has it in memory already.
//
// Owner: the dispatcher (dispatcher.h), on the loop's thread.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "loop/loop.h"

namespace mp::zavo {

struct Incoming {
    std::string topic;
    std::string payload;
    bool retained = false;  // the broker kept it and sent it when we subscribed
};

class ReceiveQueue {
public:
    ReceiveQueue(loop::Loop& loop, std::size_t maxMessages, std::size_t maxBytes);

    // Takes the message when it fits (moving from it) and returns true;
    // otherwise, or once closed, leaves it alone and returns false.
    bool tryPush(Incoming& in);
    // Waits for the oldest message; nothing once closed.
    loop::Task<std::optional<Incoming>> pop();
    // Ends the queue: a waiting pop returns, later pushes fail. Returns the
    // messages never popped.
    std::vector<Incoming> close();

private:
    loop::Loop& loop_;
    const std::size_t maxMessages_;
    const std::size_t maxBytes_;
    std::deque<Incoming> items_;
    std::size_t bytes_ = 0;
    bool closed_ = false;
    loop::WaitList changed_;
};

}  // namespace mp::zavo
