/*
 * Runs mosquitto as a child process for a test: the constructor picks a loopback port, writes a
 * configuration for it into a temporary directory and, unless told not to, starts the broker.
 * start() forks and execs the binary, then polls the port until it accepts. kill(), pause() and
 * resume() signal the recorded pid_, and every method reads a pid_ above 0 as running. port_ stays
 * the same across kill() and start().
 */
#include "support/broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace mp::test {
namespace {

// True when something listens on the loopback port: a blocking connect succeeds, and the socket is
// closed again at once.
bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

// Binding to port 0 lets the kernel choose a free port, which getsockname reads back; closing the
// socket frees it for the broker.
int Broker::freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(fd);
    return ok ? ntohs(a.sin_port) : 0;  // 0: no port, the broker will not start
}

void Broker::writeConfig() const {
    std::ofstream conf(dir_ + "/mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\n"
         << "allow_anonymous true\n"
         << "persistence false\n"
         << "log_dest stderr\n"
         << "log_type all\n";
}

Broker::Broker(bool startNow) : port_(freePort()) {
    dir_ = makeTempDir("mp-broker-");
    writeConfig();
    // Another process may take the port between freePort() and the broker's
    // bind: try a few fresh ports before giving up.
    for (int tries = 0; startNow && !start() && tries < 3; ++tries) {
        // start() runs before the tries test, so a broker that never comes up is tried four times:
        // on the first port and on three fresh ones.
        port_ = freePort();
        writeConfig();
    }
}

Broker::~Broker() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::kill(pid_, SIGCONT);  // a paused broker handles SIGTERM only once continued
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
}

std::string Broker::uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

bool Broker::start() {
    if (pid_ > 0) return true;
    const char* bin = std::getenv("MP_MOSQUITTO");
    const std::string binary = bin ? bin : "/usr/sbin/mosquitto";
    const std::string conf = dir_ + "/mosquitto.conf";
    const std::string log = logPath();

    // The strings were built before the fork, so the child only reads them through c_str().
    pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls here: the test process has threads.
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
        }
        // No client socket of the test may live on in the broker.
        for (int i = 3; i < 1024; ++i) ::close(i);
        ::execl(binary.c_str(), binary.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid < 0) return false;
    pid_ = pid;

    // Polls every 20 ms for at most 5 s; a broker still not listening then is killed and reaped,
    // so pid_ is -1 after every false return.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // it ended (port taken, bad binary)
            pid_ = -1;
            return false;
        }
        if (accepts(port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill();
    return false;
}

// pid_ is reset after reaping, so a later start() relaunches on the same port_.
void Broker::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

void Broker::pause() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void Broker::resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

}  // namespace mp::test
