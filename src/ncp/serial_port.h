// The serial line to the co-processor.
//
// Port is the small interface the link, the XMODEM upload and the firmware
// update use; SerialPort is the termios implementation (115200 8N1, raw, no
// flow control, exclusive; the exclusive mode is cleared again on every path
// that closes the line, the end of the process included). A read blocks until at least one byte is there,
// and ends early when the port is closed (a distinct status), when wake() is
// called (so a paused reader can be reached without the chip sending), or when
// an optional bound runs out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/result.h"

namespace mp::ncp {

enum class ReadStatus { Data, Woken, TimedOut, Closed, Failed, Eof };

struct ReadOutcome {
    std::size_t n = 0;
    ReadStatus status = ReadStatus::Data;
    Err err;  // the system's text for Failed
};

inline const std::string kPortClosedText = "Port has been closed";

class Port {
public:
    virtual ~Port() = default;
    virtual ReadOutcome read(std::uint8_t* buf, std::size_t cap,
                             std::optional<std::chrono::milliseconds> bound = std::nullopt) = 0;
    // Writes all bytes in one write call; returns the count written.
    virtual Result<std::size_t> write(const std::uint8_t* data, std::size_t len) = 0;
    virtual Err close() = 0;
    // Makes the read in progress (or the next one) return Woken.
    virtual void wake() = 0;
};

class SerialPort final : public Port {
public:
    static Result<SerialPort*> open(const std::string& path);  // caller owns the port
    ~SerialPort() override;

    ReadOutcome read(std::uint8_t* buf, std::size_t cap,
                     std::optional<std::chrono::milliseconds> bound = std::nullopt) override;
    Result<std::size_t> write(const std::uint8_t* data, std::size_t len) override;
    Err close() override;
    void wake() override;

private:
    SerialPort(int fd, int wakeFd, int closeFd) : fd_(fd), wakeFd_(wakeFd), closeFd_(closeFd) {}

    std::shared_mutex lifetime_;  // shared while a syscall uses fd_, exclusive to close it
    int fd_;
    int wakeFd_;           // eventfd: wake() requests
    int closeFd_;          // eventfd: signalled once by close()
    bool closed_ = false;  // guarded by lifetime_
};

}  // namespace mp::ncp
