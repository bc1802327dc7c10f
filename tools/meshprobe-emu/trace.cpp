#include "trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace mp::emu {

Trace::Trace(const std::string& path, bool echo) : echo_(echo) {
    if (!path.empty()) fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (!path.empty() && fd_ < 0) std::perror(("meshprobe-emu: cannot open trace file " + path).c_str());
}

Trace::~Trace() {
    if (fd_ >= 0) ::close(fd_);
}

void Trace::event(std::string_view text) {
    std::string line(text);
    line += '\n';
    if (fd_ >= 0) (void)!::write(fd_, line.data(), line.size());
    if (echo_) (void)!::write(STDERR_FILENO, ("emu: " + line).data(), line.size() + 5);
}

std::string hexByte(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", v & 0xFF);
    return buf;
}

}  // namespace mp::emu
