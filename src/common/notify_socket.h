// The service manager's notification socket: one datagram per notification,
// sent as systemd documents for programs that do not link libsystemd. The
// socket's address is the value of NOTIFY_SOCKET: an absolute file-system
// path ("/run/systemd/notify"), or a name in the abstract namespace written
// with a leading '@' ("@/org/freedesktop/systemd1/notify"). Any other form,
// or a name that does not fit an AF_UNIX address, is refused.
//
// Threads: any; no shared state.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string_view>

#include "common/result.h"

namespace mp::notify {

struct Address {
    sockaddr_un addr{};
    socklen_t length = 0;  // of the meaningful part of `addr`
};

// NOTIFY_SOCKET's value as an address, or why it is refused.
Result<Address> parseAddress(std::string_view value);

// Sends `message` ("STATUS=...") as one datagram from a socket of its own.
// Waits while the receiver's queue is full; the error names what failed.
Err send(const Address& to, std::string_view message);

}  // namespace mp::notify
