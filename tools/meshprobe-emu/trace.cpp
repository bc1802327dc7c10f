/*
 * Appends each trace event as one newline-terminated line to a file opened once, and echoes it on
 * standard error when asked.
 */
#include "trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace mp::emu {

FileTrace::FileTrace(const std::string& path, bool echo) : echo_(echo) {
    if (!path.empty()) fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (!path.empty() && fd_ < 0) std::perror(("meshprobe-emu: cannot open trace file " + path).c_str());
}

FileTrace::~FileTrace() {
    if (fd_ >= 0) ::close(fd_);
}

void FileTrace::event(std::string_view text) {
    std::string line(text);
    line += '\n';
    if (fd_ >= 0) (void)!::write(fd_, line.data(), line.size());
    // Adding 5 covers the "emu: " prefix, so the prefixed line still goes out in one write.
    if (echo_) (void)!::write(STDERR_FILENO, ("emu: " + line).data(), line.size() + 5);
}

}  // namespace mp::emu
