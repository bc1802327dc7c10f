/*
 * Turns a NOTIFY_SOCKET value into an AF_UNIX address and sends one datagram to it. parseAddress
 * fills the sockaddr_un and works out the address length that send later passes to sendto. send
 * opens a datagram socket of its own for each message and closes it before returning, so no
 * descriptor outlives a call.
 */
#include "common/notify_socket.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "common/errno_text.h"

namespace mp::notify {

Result<Address> parseAddress(std::string_view value) {
    Address a;
    a.addr.sun_family = AF_UNIX;
    const bool path = !value.empty() && value.front() == '/';
    // The size check refuses a lone "@": an abstract name needs at least one byte after it.
    const bool abstract = value.size() > 1 && value.front() == '@';
    if (!path && !abstract) return {a, error("NOTIFY_SOCKET is neither an absolute path nor an abstract name (@...)")};
    if (value.find('\0') != std::string_view::npos) return {a, error("NOTIFY_SOCKET holds a NUL byte")};
    // A path is stored with its terminating NUL; an abstract name has a NUL
    // in place of its '@' and is as long as it is.
    const std::size_t stored = path ? value.size() + 1 : value.size();
    if (stored > sizeof a.addr.sun_path)
        return {a, error("NOTIFY_SOCKET is longer than an AF_UNIX address holds (" +
                         std::to_string(sizeof a.addr.sun_path - 1) + " bytes)")};
    std::memcpy(a.addr.sun_path, value.data(), value.size());
    if (abstract) a.addr.sun_path[0] = '\0';
    // Example: "/run/x" is 6 bytes, stored as 7 with its NUL, so the length is the offset of
    // sun_path plus 7; "@ab" stays 3 bytes.
    a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + stored);
    return {a, {}};
}

Err send(const Address& to, std::string_view message) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return error("notification socket: " + errnoText(errno));
    ssize_t n;
    do {
        n = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to.addr),
                     to.length);
    } while (n < 0 && errno == EINTR);
    // Saved before close, which may change errno.
    const int e = errno;
    ::close(fd);
    if (n < 0) return error("notification: " + errnoText(e));
    if (static_cast<std::size_t>(n) != message.size()) return error("notification: sent in part");
    return {};
}

}  // namespace mp::notify
