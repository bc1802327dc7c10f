// Runs one of the built programs (a tool, the agent) as a process for a
// test: its standard output and error are read whole, and a program that
// has not ended within its bound is killed.
//
//   auto run = mp::test::runTool(mp::test::builtProgram("meshprobe-image"), {"-json", file});
//   EXPECT_EQ(run.status, 0) << run.err;
//   auto doc = nlohmann::ordered_json::parse(run.out);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace mp::test {

struct ToolRun {
    int status = -1;  // exit status; 128 + signal; -1 if it did not end in time
    std::string out;
    std::string err;
};

struct ToolRunOptions {
    std::chrono::milliseconds bound = std::chrono::seconds(30);
    const char* stdoutFile = nullptr;  // standard output goes to this file
    bool closedStdout = false;         // standard output is a pipe whose reading end is closed
    // The shell command that runs the program, as "$0" "$@". The default
    // execs it, so the child's process id is the program's.
    std::string shell = "exec \"$0\" \"$@\"";
    // Runs on a thread of its own beside the program, with its process id.
    std::function<void(pid_t)> during;
};

// The path of a program of this build (beside meshprobe).
std::string builtProgram(const std::string& name);

ToolRun runTool(const std::string& program, const std::vector<std::string>& args, const ToolRunOptions& opts = {});

}  // namespace mp::test
