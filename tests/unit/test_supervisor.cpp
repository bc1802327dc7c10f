// The agent's status for systemd, sent to a notification socket of the
// test's own (NOTIFY_SOCKET is read once per process: one test).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/supervisor.h"
#include "support/temp_dir.h"

namespace mp::supervisor {
namespace {

using namespace std::chrono_literals;

class Socket {
public:
    explicit Socket(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        addr_.sun_family = AF_UNIX;
        std::snprintf(addr_.sun_path, sizeof addr_.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_), 0) << path;
    }
    ~Socket() { ::close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // The next datagram, if one comes within the bound.
    std::optional<std::string> next(std::chrono::milliseconds bound) {
        timeval tv{static_cast<time_t>(bound.count() / 1000), static_cast<suseconds_t>(bound.count() % 1000 * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[1024];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        return std::string(buf, static_cast<std::size_t>(n));
    }

    // Fills the socket's queue from a client of the test's own, until the
    // kernel takes no more: a supervisor that does not read.
    int fill() {
        const int client = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int sent = 0;
        while (::sendto(client, "X=1", 3, 0, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) == 3) ++sent;
        ::close(client);
        return sent;
    }

private:
    int fd_ = -1;
    sockaddr_un addr_{};
};

TEST(Supervisor, StatusesAndTheLastWord) {
    const std::string path = test::makeTempDir("mp-notify-") + "/notify";
    Socket supervisor(path);
    ASSERT_EQ(::setenv("NOTIFY_SOCKET", path.c_str(), 1), 0);

    // Stages given faster than they leave all arrive, in order.
    status("Connecting to the message bus");
    status("Discovering the co-processor");
    status("Waiting 90 s before discovering the co-processor again");
    EXPECT_EQ(supervisor.next(2s), "STATUS=Connecting to the message bus");
    EXPECT_EQ(supervisor.next(2s), "STATUS=Discovering the co-processor");
    EXPECT_EQ(supervisor.next(2s), "STATUS=Waiting 90 s before discovering the co-processor again");
    // A text from outside cannot start another assignment of the notification.
    status("Failed: bad\nREADY=1\x1b[0m");
    EXPECT_EQ(supervisor.next(2s), "STATUS=Failed: bad READY=1 [0m");
    status(std::string(300, 'x'));
    EXPECT_EQ(supervisor.next(2s), "STATUS=" + std::string(200, 'x'));

    // The upload's progress: the first count at once, then at most one per
    // interval, the last count always.
    UploadStatus upload(60s);
    upload(0, 40);
    EXPECT_EQ(supervisor.next(2s), "STATUS=Updating co-processor firmware: 0% (0/40 blocks)");
    for (std::size_t sent = 1; sent <= 40; ++sent) upload(sent, 40);
    EXPECT_EQ(supervisor.next(2s), "STATUS=Updating co-processor firmware: 100% (40/40 blocks)");
    EXPECT_EQ(supervisor.next(300ms), std::nullopt);

    // A supervisor that takes nothing holds up neither a status nor the end
    // of the process: the last status waits for its sending only so long.
    EXPECT_GT(supervisor.fill(), 0);
    const auto start = std::chrono::steady_clock::now();
    status("Waiting for the co-processor's update result");
    lastStatus(1, "Upload xmodem start process failed (TIMEOUT)", 300ms);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 3s);
    status("Discovering the co-processor again");  // after the last word: never sent

    // Once the supervisor reads again the last word arrives, and it is the last.
    std::string last;
    while (auto note = supervisor.next(500ms)) last = *note;
    EXPECT_EQ(last, "STATUS=Failed: Upload xmodem start process failed (TIMEOUT)");
}

}  // namespace
}  // namespace mp::supervisor
