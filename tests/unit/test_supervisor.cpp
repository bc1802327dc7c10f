// The agent's status for systemd: the notification socket's address forms
// and datagrams against real AF_UNIX sockets, and the statuses sent to a
// socket of the test's own (NOTIFY_SOCKET is read once per process: one test).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/notify_socket.h"
#include "common/supervisor.h"
#include "support/temp_dir.h"

namespace mp::supervisor {
namespace {

using namespace std::chrono_literals;

// A supervisor's notification socket, bound at NOTIFY_SOCKET's value: a
// path, or an abstract name after '@' (the address built here as systemd
// builds it, not by the code under test).
class Socket {
public:
    explicit Socket(const std::string& notifySocket) {
        addr_.addr.sun_family = AF_UNIX;
        std::memcpy(addr_.addr.sun_path, notifySocket.data(), notifySocket.size());
        addr_.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + notifySocket.size());
        if (notifySocket[0] == '@') {
            addr_.addr.sun_path[0] = '\0';
        } else {
            ++addr_.length;  // the path's NUL
        }
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr_.addr), addr_.length), 0) << notifySocket;
    }
    ~Socket() { ::close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // The next datagram; none if nothing came within the bound (0: only one
    // already queued).
    std::optional<std::string> next(std::chrono::milliseconds bound = 5s) {
        timeval tv{static_cast<time_t>(bound.count() / 1000), static_cast<suseconds_t>(bound.count() % 1000 * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[1024];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, bound.count() == 0 ? MSG_DONTWAIT : 0);
        if (n < 0) return std::nullopt;
        return std::string(buf, static_cast<std::size_t>(n));
    }

    // Fills the socket's queue from a client of the test's own, until the
    // kernel takes no more: a supervisor that does not read.
    int fill() {
        const int client = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int sent = 0;
        while (::sendto(client, "X=1", 3, 0, reinterpret_cast<const sockaddr*>(&addr_.addr), addr_.length) == 3) ++sent;
        ::close(client);
        return sent;
    }

private:
    int fd_ = -1;
    notify::Address addr_;
};

TEST(NotifySocket, AddressForms) {
    const std::size_t room = sizeof(sockaddr_un::sun_path);  // 108 on Linux
    const struct {
        std::string value;
        bool accepted;
    } cases[] = {
        {"/run/systemd/notify", true},
        {"@/org/freedesktop/systemd1/notify", true},
        {"/" + std::string(room - 2, 'p'), true},   // with its NUL, exactly the room there is
        {"/" + std::string(room - 1, 'p'), false},  // one byte too long
        {"@" + std::string(room - 1, 'a'), true},   // an abstract name needs no NUL
        {"@" + std::string(room, 'a'), false},
        {"", false},
        {"@", false},
        {"run/notify", false},    // relative
        {"vsock:2:1234", false},  // other socket families are not spoken here
        {std::string("/a\0b", 4), false},
    };
    for (const auto& c : cases) {
        const auto parsed = notify::parseAddress(c.value);
        EXPECT_EQ(parsed.ok(), c.accepted) << c.value.size() << " bytes: " << c.value.substr(0, 40);
        if (!c.accepted) {
            EXPECT_FALSE(parsed.err.text().empty());
        }
    }
}

TEST(NotifySocket, OneDatagramToAPathOrAnAbstractName) {
    const std::string path = test::makeTempDir("mp-notify-") + "/notify";
    const std::string abstract = "@mp-notify-test-" + std::to_string(::getpid());
    for (const std::string& value : {path, abstract}) {
        Socket supervisor(value);
        EXPECT_FALSE(notify::send(notify::parseAddress(value).value, "STATUS=Zigbee adapter acquired")) << value;
        EXPECT_EQ(supervisor.next(), "STATUS=Zigbee adapter acquired") << value;
    }
    // Nobody listening there: an error, not a wait.
    const Err err = notify::send(notify::parseAddress(path + "-absent").value, "STATUS=x");
    EXPECT_EQ(err.text(), "notification: no such file or directory");
}

TEST(Supervisor, StatusesAndTheLastWord) {
    const std::string path = test::makeTempDir("mp-notify-") + "/notify";
    Socket supervisor(path);
    ASSERT_EQ(::setenv("NOTIFY_SOCKET", path.c_str(), 1), 0);

    // Stages given faster than they leave all arrive, in order.
    status("Connecting to the message bus");
    status("Discovering the co-processor");
    status("Waiting 90 s before discovering the co-processor again");
    EXPECT_EQ(supervisor.next(), "STATUS=Connecting to the message bus");
    EXPECT_EQ(supervisor.next(), "STATUS=Discovering the co-processor");
    EXPECT_EQ(supervisor.next(), "STATUS=Waiting 90 s before discovering the co-processor again");
    // A text from outside cannot start another assignment of the notification.
    status("Failed: bad\nREADY=1\x1b[0m");
    EXPECT_EQ(supervisor.next(), "STATUS=Failed: bad READY=1 [0m");
    status(std::string(300, 'x'));
    EXPECT_EQ(supervisor.next(), "STATUS=" + std::string(200, 'x'));

    // The upload's progress: the first count at once, then at most one per
    // interval, the last count always.
    ManualClock clock;
    UploadStatus upload(250ms, clock);
    upload(0, 40);
    EXPECT_EQ(supervisor.next(), "STATUS=Updating co-processor firmware: 0% (0/40 blocks)");
    for (std::size_t sent = 1; sent < 10; ++sent) upload(sent, 40);
    clock.advance(249ms);
    upload(10, 40);
    clock.advance(1ms);
    upload(11, 40);
    EXPECT_EQ(supervisor.next(), "STATUS=Updating co-processor firmware: 27% (11/40 blocks)");
    for (std::size_t sent = 12; sent <= 40; ++sent) upload(sent, 40);
    EXPECT_EQ(supervisor.next(), "STATUS=Updating co-processor firmware: 100% (40/40 blocks)");
    status("Waiting for the co-processor's update result");  // nothing came between
    EXPECT_EQ(supervisor.next(), "STATUS=Waiting for the co-processor's update result");

    // A supervisor that takes nothing holds up neither a status nor the end
    // of the process: the last status waits for its sending only so long.
    EXPECT_GT(supervisor.fill(), 0);
    status("Co-processor firmware updated");
    std::atomic<bool> returned{false};
    std::thread ending([&] {
        lastStatus(1, "Upload xmodem start process failed (TIMEOUT)", 300ms, clock);
        returned = true;
    });
    ASSERT_TRUE(clock.awaitWaiters(1));  // its bound counts from here
    clock.advance(299ms);
    EXPECT_TRUE(clock.awaitWaiters(1));
    EXPECT_FALSE(returned);
    clock.advance(1ms);
    ending.join();
    status("Discovering the co-processor again");  // after the last word: never sent

    // Once the supervisor reads again the last word arrives after what was
    // waiting, and nothing given after it is ever queued.
    std::vector<std::string> notes;
    while (auto note = supervisor.next()) {
        notes.push_back(*note);
        if (note->rfind("STATUS=Failed", 0) == 0) break;
    }
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.back(), "STATUS=Failed: Upload xmodem start process failed (TIMEOUT)");
    EXPECT_EQ(std::count(notes.begin(), notes.end(), "STATUS=Co-processor firmware updated"), 1);
    EXPECT_EQ(std::count(notes.begin(), notes.end(), "STATUS=Discovering the co-processor again"), 0);
    EXPECT_EQ(supervisor.next(0ms), std::nullopt);
}

}  // namespace
}  // namespace mp::supervisor
