/*
 * Runs the emulator binary as a forked child whose standard output is a pipe, and reads the one
 * line it prints, the serial device path, within 5 seconds. It then reads the child's trace and
 * image files from a private temporary directory. Any failure in the constructor leaves path_
 * empty and sets error_, so ok() is false. waitExit() and stop() both reap the child, cache its
 * exit status in status_ and set pid_ to -1, so the process is never signalled or waited on again.
 * The destructor calls stop() before it removes the directory.
 */
#include "support/emulator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace mp::test {
namespace {

// Maps a waitpid status to one shell-style number: the exit code, or 128 plus the signal number
// when a signal ended the child, so SIGTERM (15) gives 143; any other status gives -1.
int exitCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

Emulator::Emulator(std::vector<std::string> args) {
    dir_ = makeTempDir("mp-emu-");
    // An empty name means no temporary directory could be made; nothing is started and ok() stays
    // false.
    if (dir_.empty()) {
        error_ = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }

    int out[2];
    // Both ends close on exec; the child's dup2 below gives it a copy of the write end as standard
    // output, and that copy survives exec.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    // The fixed options come first so the trace and image land in dir_; the caller's arguments
    // follow them.
    std::vector<std::string> argv = {MP_BINARY_DIR "/meshprobe-emu", "--trace", tracePath(), "--image-out", imagePath(),
                                     "--remove-when-orphaned",       dir_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // Built before fork, so the child only has to call execv; the pointers stay valid while argv's
    // strings live.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    // fork + exec rather than posix_spawn: the child asks to be ended with the
    // test process (PR_SET_PDEATHSIG), so a test that dies on a fatal line
    // leaves no emulator behind. Only async-signal-safe calls after fork.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);  // the parent is already gone
        ::dup2(out[1], STDOUT_FILENO);
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent's write end is already closed for both outcomes; on fork failure only the read
    // end is left to close.
    if (pid_ < 0) {
        pid_ = -1;
        error_ = std::string("fork: ") + std::strerror(errno);
        ::close(out[0]);
        return;
    }

    // One line: the slave path.
    std::string line;
    // Because the parent holds no write end, a read returns end-of-file once the child exits. The
    // remaining time is recomputed on each pass, so the whole wait stays at 5 s however many reads
    // it takes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{out[0], POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        // A signal interrupting poll is retried with the time still left.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buf[256];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // Only the text before the first newline is kept; anything read after it is dropped.
    if (auto nl = line.find('\n'); nl != std::string::npos) {
        path_ = line.substr(0, nl);
    } else {
        error_ = "meshprobe-emu printed no path (output: \"" + line + "\")";
        // Terminates and reaps the child, so a failed start leaves no process running.
        stop();
    }
}

Emulator::~Emulator() {
    stop();
    if (!dir_.empty()) {
        std::error_code ec;
        // Errors are taken into ec, so the destructor never throws.
        std::filesystem::remove_all(dir_, ec);
    }
}

std::vector<std::string> Emulator::trace() const {
    std::vector<std::string> lines;
    // The whole file is read again on each call; a missing trace file gives an empty list.
    std::ifstream in(tracePath());
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::size_t Emulator::countTrace(const std::string& prefix) const {
    std::size_t n = 0;
    // rfind(prefix, 0) == 0 tests that the line starts with prefix. The next character must then
    // be absent or a space, so "ack" does not count "ack-received", whose next character is '-'.
    for (const auto& l : trace())
        if (l.rfind(prefix, 0) == 0 && (l.size() == prefix.size() || l[prefix.size()] == ' ')) ++n;
    return n;
}

bool Emulator::waitForTrace(const std::string& prefix, std::chrono::milliseconds bound) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // The check comes before the deadline test, so a line already present is found even with a
        // zero bound.
        if (countTrace(prefix) > 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the file has no change signal
    }
}

std::vector<std::uint8_t> Emulator::image() const {
    std::ifstream in(imagePath(), std::ios::binary);
    // A missing image file gives an empty vector.
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<int> Emulator::waitExit(std::chrono::milliseconds bound) {
    // A status already collected by waitExit() or stop() is returned again. With no child and no
    // status, as after a failed start, there is nothing to wait for.
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int status = 0;
        // WNOHANG returns 0 while the child still runs, so this polls every 10 ms until the bound.
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = exitCode(status);
            // Clearing pid_ after reaping keeps stop() from signalling a process id the system may
            // have reused.
            pid_ = -1;
            return status_;
        }
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int Emulator::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        // Blocks until the child ends, retrying when a signal interrupts the wait.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        status_ = exitCode(status);
        pid_ = -1;
    }
    // Gives the cached status when the child was reaped earlier, or -1 when none was ever started.
    return status_.value_or(-1);
}

}  // namespace mp::test
