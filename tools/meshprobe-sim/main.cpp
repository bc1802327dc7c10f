// meshprobe-sim: runs the agent's shipped start-up in a simulated world, one
// case per seed, and checks what every case must show (src/sim/invariants.h).
// See docs/simulation.md.
//
//   meshprobe-sim --seed N [--trace]            one case; --trace prints its whole trace
//   meshprobe-sim --seeds K [--from N] [--jobs J]  K cases from seed N (default 1), J at a time
//
// Each case runs in a child process of its own (case_runner.h), so its
// real _exit and its death by a stop signal are what is judged. The last
// line is "K cases, V invariant violations"; the exit status is 0 only
// without a violation. A failing case prints the line that reproduces it
// and the last events of its trace.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/startup.h"
#include "sim/case_runner.h"
#include "sim/invariants.h"

namespace {

using mp::sim::CaseRecord;

const char* kUsage =
    "usage: meshprobe-sim --seed N [--trace]\n"
    "       meshprobe-sim --seeds K [--from N] [--jobs J]\n";

struct Options {
    std::uint64_t from = 1;
    std::uint64_t count = 0;
    bool single = false;
    bool trace = false;
    unsigned jobs = 1;
};

bool number(const char* text, std::uint64_t& out) {
    if (!text || !*text || *text == '-') return false;
    errno = 0;
    char* end = nullptr;
    out = std::strtoull(text, &end, 10);
    return errno == 0 && *end == '\0';
}

bool parse(int argc, char** argv, Options& o) {
    bool seeds = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        std::uint64_t v = 0;
        auto value = [&](std::uint64_t& dst) { return i + 1 < argc && number(argv[++i], dst); };
        if (a == "--seed" && value(v)) {
            o.single = true;
            o.from = v;
            o.count = 1;
        } else if (a == "--seeds" && value(v) && v > 0) {
            seeds = true;
            o.count = v;
        } else if (a == "--from" && value(v)) {
            o.from = v;
        } else if (a == "--jobs" && value(v) && v > 0 && v <= 256) {
            o.jobs = static_cast<unsigned>(v);
        } else if (a == "--trace") {
            o.trace = true;
        } else {
            return false;
        }
    }
    if (o.single == seeds) return false;
    return !(o.trace && !o.single);
}

int agent(int argc, char** argv, mp::loop::Clock& clock, mp::loop::Descriptors& descriptors,
          const mp::app::Settings& settings) {
    return mp::app::run(argc, argv, clock, descriptors, settings);
}

std::string ending(const CaseRecord& r) {
    if (r.stuck) return "stuck";
    if (r.state.hang) return "hang";
    if (r.signal) return "signal " + std::to_string(r.signal);
    return "exit " + std::to_string(r.exitStatus);
}

// The report of one case: its violations, and for a failing one the line
// that reproduces it and the last events of its trace (its log lines among
// them).
std::string report(const CaseRecord& r, const std::vector<mp::sim::Violation>& violations, const char* self) {
    std::string out;
    const std::string seed = std::to_string(r.scenario.seed);
    for (const auto& v : violations) out += "seed " + seed + ": " + v.name + ": " + v.detail + "\n";
    if (violations.empty()) return out;
    out += "  " + r.scenario.describe() + "\n";
    out += "  ended: " + ending(r) + "\n";
    out += "  reproduce: " + std::string(self) + " --seed " + seed + "\n";
    out += "  last events:\n";
    for (const auto& line : r.trace) out += "    " + line + "\n";
    return out;
}

// Runs seeds from..from+count-1, every `step`-th from `first`, and writes
// each case's report to fd, then "done <violations>".
std::uint64_t runShare(const Options& o, unsigned first, unsigned step, int fd, const char* self) {
    std::uint64_t total = 0;
    for (std::uint64_t i = first; i < o.count; i += step) {
        const CaseRecord r = mp::sim::runCase(o.from + i, agent);
        const auto violations = mp::sim::checkCase(r);
        total += violations.size();
        const std::string text = report(r, violations, self) + "case " + std::to_string(violations.size()) + "\n";
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n <= 0 && errno != EINTR) break;
            if (n > 0) done += static_cast<std::size_t>(n);
        }
    }
    return total;
}

// One case; with --trace its whole trace as it runs (the world's events
// and the log lines, each at its moment), then its progress lines and how
// it ended, before the verdict.
int single(const Options& o, const char* self) {
    mp::sim::CaseOptions options;
    if (o.trace) options.traceFd = STDOUT_FILENO;
    const CaseRecord r = mp::sim::runCase(o.from, agent, options);
    if (o.trace) {
        if (!r.out.empty()) {
            std::fputs("progress (standard output):\n", stdout);
            std::fputs(r.out.c_str(), stdout);
            std::fputs("\n", stdout);
        }
        std::printf("ended: %s\n", ending(r).c_str());
    }
    const auto violations = mp::sim::checkCase(r);
    std::fputs(report(r, violations, self).c_str(), stdout);
    std::printf("1 cases, %zu invariant violations\n", violations.size());
    return violations.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const char* self = argv[0];
    if (o.single) return single(o, self);

    // J workers, each running every J-th seed and reporting on a pipe.
    const unsigned jobs = static_cast<unsigned>(std::min<std::uint64_t>(o.jobs, o.count));
    std::vector<int> pipes;
    std::vector<pid_t> workers;
    for (unsigned w = 0; w < jobs; ++w) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) {
            std::perror("meshprobe-sim: pipe");
            return 1;
        }
        std::fflush(stdout);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(p[0]);
            runShare(o, w, jobs, p[1], self);
            ::_exit(0);
        }
        ::close(p[1]);
        pipes.push_back(p[0]);
        workers.push_back(pid);
    }
    std::uint64_t cases = 0, violations = 0;
    struct Worker {
        int fd;
        std::string pending;  // bytes read, not yet a whole line
        std::string report;   // the lines of the case in progress
    };
    std::vector<Worker> open;
    open.reserve(pipes.size());
    for (int fd : pipes) open.push_back({fd, {}, {}});
    while (!open.empty()) {
        std::vector<pollfd> fds;
        fds.reserve(open.size());
        for (const Worker& w : open) fds.push_back({w.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            Worker& w = open[i];
            char buf[65536];
            const ssize_t n = ::read(w.fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(w.fd);
                w.fd = -1;
                continue;
            }
            w.pending.append(buf, static_cast<std::size_t>(n));
            // Each case's report ends with the line "case <its violations>".
            for (std::size_t end; (end = w.pending.find('\n')) != std::string::npos;) {
                const std::string line = w.pending.substr(0, end + 1);
                w.pending.erase(0, end + 1);
                if (line.rfind("case ", 0) != 0) {
                    w.report += line;
                    continue;
                }
                std::fputs(w.report.c_str(), stdout);
                std::fflush(stdout);
                w.report.clear();
                violations += std::strtoull(line.c_str() + 5, nullptr, 10);
                ++cases;
            }
        }
        open.erase(std::remove_if(open.begin(), open.end(), [](const Worker& w) { return w.fd < 0; }), open.end());
    }
    for (pid_t pid : workers) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }
    std::printf("%llu cases, %llu invariant violations\n", static_cast<unsigned long long>(cases),
                static_cast<unsigned long long>(violations));
    return violations == 0 && cases == o.count ? 0 : 1;
}
