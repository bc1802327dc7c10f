// A serial device node of the simulated kernel (descriptors.h), with the
// chip model (src/chip) at the other end of its line.
//
// The line carries bytes at its speed: 10 bits a byte (8N1), so a 133-byte
// XMODEM block takes 11.5 ms at 115200 baud and a 2 MiB image its real line
// time. The host's writes go into the tty's output buffer (4 KiB) and out
// at the line's speed; the chip's bytes arrive in its input buffer (4 KiB,
// what does not fit is lost, as on a real tty) after their line time, cut
// into pieces where the seed says, so that the host's reader sees frames
// arrive in parts.
//
// The device keeps what a real one keeps across opens: its termios
// settings, its exclusive mode (TIOCEXCL, which outlives the descriptor),
// and the advisory lock (flock) of the open file description that holds it,
// so that a case can check at its end that the line was left as it was
// found. The settings act on the bytes as a tty's line discipline would: a
// speed or framing other than 115200 8N1 garbles them, canonical mode holds
// input back until a line end (and NAK kills the line, EOT ends it), echo
// sends received bytes back to the chip, XON/XOFF flow control stops output
// on a 0x13 from the chip, CR/NL translations change bytes, hardware flow
// control stops output for good (the chip drives no CTS), and a cleared
// CREAD drops everything received. A freshly plugged device has the cooked
// settings of `stty sane` at 9600 baud.
//
// Threads: the world's (world.h).
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chip/chip.h"
#include "chip/options.h"
#include "chip/trace.h"
#include "sim/world.h"

namespace mp::sim {

class SerialDevice final : public chip::HostLine {
public:
    static constexpr std::size_t kOutputBuffer = 4096;  // the tty's, for the host's writes
    static constexpr std::size_t kInputBuffer = 4095;   // the tty's, for what the chip sends
    static constexpr std::size_t kWritableRoom = 256;   // POLLOUT once this much output room is free

    // The settings of a device that nobody has configured yet.
    static termios cookedSettings();
    // Line time of `bytes` bytes at `baud` (10 bits a byte, each to the nanosecond).
    static loop::Duration lineTime(std::size_t bytes, unsigned baud = 115200);

    SerialDevice(World& world, std::string path, chip::ChipOptions chipOptions, chip::FaultOptions faults,
                 termios found = cookedSettings());
    ~SerialDevice() override;
    SerialDevice(const SerialDevice&) = delete;
    SerialDevice& operator=(const SerialDevice&) = delete;

    const std::string& path() const { return path_; }
    chip::Chip& chip() { return *chip_; }
    const chip::Chip& chip() const { return *chip_; }

    // ---- what the kernel keeps, for the case's checks ---------------------

    const termios& settings() const { return settings_; }
    const termios& foundSettings() const { return found_; }
    bool settingsAsFound() const;
    bool exclusive() const { return exclusive_; }
    // The open file description that holds the advisory lock (0: none).
    std::uint64_t lockHolder() const { return lockHolder_; }
    bool present() const { return present_; }
    // Bytes lost because the host's input buffer was full.
    std::size_t overrun() const { return overrun_; }

    // ---- what a scenario does to it ---------------------------------------

    // The adapter is pulled out: reads give end of file, writes and settings
    // EIO, poll reports a hang-up; the node is gone for new opens.
    void unplug();
    // Another program holds the device: its lock, or its exclusive mode.
    void lockedElsewhere(bool held) { lockedElsewhere_ = held; }
    void setExclusive(bool on) { exclusive_ = on; }

    // ---- the kernel's calls; each returns -1 with errno as the system does --

    // An open by a new description; root opens a device in exclusive mode.
    int open(std::uint64_t description, bool root);
    void close(std::uint64_t description);
    ssize_t read(void* buf, std::size_t n);
    ssize_t write(const void* buf, std::size_t n);
    // poll()'s events for what is asked.
    short ready(short events) const;
    int tcgetattr(termios* t) const;
    // TCSANOW only: the kernel waits for the drain of TCSADRAIN/TCSAFLUSH
    // (outputDrained()) before it calls this.
    int tcsetattr(int when, const termios* t);
    int ioctl(unsigned long request, void* arg);
    int flock(std::uint64_t description, int operation);
    bool outputDrained() const { return output_.empty() && !transmitting_; }
    bool readable() const;
    bool writable() const;

    // The chip's side of the line.
    std::size_t write(const std::uint8_t* data, std::size_t len) override;

private:
    class ChipTrace;

    bool lineMatches() const;
    void transmit();                               // host to chip, the next run of bytes
    void receive();                                // chip to host, the next run of bytes
    void arrive(std::vector<std::uint8_t> bytes);  // into the host's input buffer, through the line discipline
    void toChip(std::vector<std::uint8_t> bytes);
    void scheduleTick();
    std::size_t cut(std::size_t available);  // how many bytes the next run carries

    World& world_;
    std::string path_;
    chip::ChipOptions chipOptions_;
    chip::FaultOptions faults_;
    std::unique_ptr<ChipTrace> trace_;
    std::unique_ptr<chip::Chip> chip_;
    std::shared_ptr<bool> alive_;  // events of the agenda check it

    termios found_;
    termios settings_;
    bool exclusive_ = false;
    std::uint64_t lockHolder_ = 0;
    bool lockedElsewhere_ = false;
    bool present_ = true;

    // Host to chip: the output buffer and the run on the line.
    std::deque<std::uint8_t> output_;
    bool transmitting_ = false;
    bool stopped_ = false;  // XOFF from the chip
    // Chip to host: bytes on the line, and the input buffer.
    std::deque<std::uint8_t> onLine_;
    bool receiving_ = false;
    std::deque<std::uint8_t> input_;
    // Canonical mode: the line being edited, and the lengths of the lines
    // in input_ that the host may read (one read takes at most one).
    std::vector<std::uint8_t> line_;
    std::deque<std::size_t> lines_;
    std::size_t overrun_ = 0;

    std::optional<loop::TimePoint> tickAt_;
};

}  // namespace mp::sim
