/*
 * Runs a program through /bin/sh with its stdout and stderr on two pipes, polls both until each
 * reaches end of file or the bound passes, then reaps the child. If a pipe is still open at that
 * point, the child is killed and status stays -1. Otherwise status is the exit code, or 128 plus
 * the signal number. The optional during callback gets the child's pid on a thread of its own and
 * is joined after the reap.
 */
#include "support/tool_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace mp::test {

std::string builtProgram(const std::string& name) { return std::string(MP_BINARY_DIR) + "/" + name; }

ToolRun runTool(const std::string& program, const std::vector<std::string>& args, const ToolRunOptions& opts) {
    ToolRun run;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return run;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return run;
    }
    // The program path becomes $0 and the args $@ of the command in opts.shell.
    std::vector<std::string> argv = {"/bin/sh", "-c", opts.shell, program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent ended before prctl took effect, the child is already reparented and gives
        // up with 127 rather than outlive it.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(out[1], STDOUT_FILENO);
        if (opts.stdoutFile) {
            const int fd = ::open(opts.stdoutFile, O_WRONLY);
            if (fd < 0) ::_exit(126);
            ::dup2(fd, STDOUT_FILENO);
        }
        ::dup2(err[1], STDERR_FILENO);
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (opts.closedStdout) {  // nobody will read the program's standard output
        ::close(out[0]);
        out[0] = -1;
    }
    std::thread during;
    if (opts.during) during = std::thread(opts.during, pid);

    const auto deadline = std::chrono::steady_clock::now() + opts.bound;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    // With stdout closed, only stderr is counted, and poll skips the negative fd.
    int open = out[0] >= 0 ? 2 : 1;
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        int r = ::poll(fds, 2, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    // The loop can also stop on a poll error, not just the deadline; any pipe still open gets the
    // child killed so waitpid cannot hang.
    if (open > 0) ::kill(pid, SIGKILL);  // out of time
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (during.joinable()) during.join();
    if (open > 0) return run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

}  // namespace mp::test
