// The emulator's event trace: the chip model's events (src/chip/trace.h),
// one line each, appended to a file so that tests can check what reached the
// chip ("request 0x0000", "block 3 ack", "eot", "ack-received", ...), and
// echoed on standard error with --verbose. docs/emulator.md lists the events.
#pragma once

#include <string>
#include <string_view>

#include "chip/trace.h"

namespace mp::emu {

class FileTrace final : public chip::Trace {
public:
    FileTrace(const std::string& path, bool echo);
    ~FileTrace() override;
    FileTrace(const FileTrace&) = delete;
    FileTrace& operator=(const FileTrace&) = delete;

    // Appends one line with one write, so a reader never sees half a line.
    void event(std::string_view line) override;

private:
    int fd_ = -1;
    bool echo_ = false;  // also on standard error
};

}  // namespace mp::emu
