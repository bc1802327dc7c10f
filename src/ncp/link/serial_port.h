// The serial line to the co-processor.
//
// Port is the small interface the link, the XMODEM upload and the firmware
// update use; SerialPort is the termios implementation (115200 8N1, raw, no
// flow control, exclusive). The device is left as it was found: the line
// settings it had at open are restored, and the exclusive mode cleared, on
// every path that closes the line, the end of the process included. A read
// blocks until at least one byte is there, and ends early when the port is closed (a distinct status), when wake() is
// called (so a paused reader can be reached without the chip sending), or when
// an optional bound runs out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "common/result.h"

namespace mp::ncp {

enum class ReadStatus { Data, Woken, TimedOut, Closed, Failed, Eof };

struct ReadOutcome {
    std::size_t n = 0;
    ReadStatus status = ReadStatus::Data;
    Err err;  // the system's text for Failed
};

inline const std::string kPortClosedText = "Port has been closed";
// The start of an open's error when another program holds the device.
inline const std::string kPortBusyText = "Serial port busy";

// Whether an open's error says that the device is held by another program.
inline bool isPortBusy(const Err& err) { return err && err.text().starts_with(kPortBusyText); }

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
    // The device's path, for the lines that name it; empty when there is none.
    virtual std::string device() const { return {}; }
};

class SerialPort final : public Port {
public:
    // Opens the device for this process alone, without sending a byte. The
    // exclusion is keyed on the device, not on the name it was opened by,
    // and on nothing that another user could create: an advisory lock
    // (flock) on the opened device node, which the node's other names
    // (links, bind mounts) share, then the device's own exclusive mode
    // (TIOCEXCL), which every node of the device shares (a second node made
    // with mknod). A set mode refuses the open of a process without
    // CAP_SYS_ADMIN; a process with it (root) finds the mode set and refuses
    // itself. Not excluded: an open through a second node of the device in
    // the very instant of ours. Errors: "Serial port busy: <path>" when
    // another program holds the device; "Permission denied"; "<path> is not
    // a serial device"; "open <path>: <system text>".
    static Result<SerialPort*> open(const std::string& path);  // caller owns the port
    ~SerialPort() override;

    ReadOutcome read(std::uint8_t* buf, std::size_t cap,
                     std::optional<std::chrono::milliseconds> bound = std::nullopt) override;
    Result<std::size_t> write(const std::uint8_t* data, std::size_t len) override;
    Err close() override;
    void wake() override;
    std::string device() const override { return path_; }

private:
    SerialPort(std::string path, int fd, int wakeFd, int closeFd)
        : path_(std::move(path)), fd_(fd), wakeFd_(wakeFd), closeFd_(closeFd) {}

    const std::string path_;      // as given to open()
    std::shared_mutex lifetime_;  // shared while a syscall uses fd_, exclusive to close it
    int fd_;
    int wakeFd_;           // eventfd: wake() requests
    int closeFd_;          // eventfd: signalled once by close()
    bool closed_ = false;  // guarded by lifetime_
};

}  // namespace mp::ncp
