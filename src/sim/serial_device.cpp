/*
 * Simulates a tty device node whose far end is the chip model. The host's kernel calls read and
 * change the device's state directly. Its writes fill output_, and transmit() sends them on to the
 * chip in runs, each after its line time on the world's agenda, garbled unless the line is 115200
 * 8N1. The chip's writes go into onLine_, and receive() hands them in runs to arrive(), which
 * applies the line discipline into input_, line_ and lines_. Only one run is on the line in each
 * direction at a time; each agenda callback calls transmit() or receive() again to carry on. The
 * shared alive_ flag turns callbacks that fire after destruction into no-ops.
 */
#include "sim/serial_device.h"

#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace mp::sim {
namespace {

// Gives the speed in bits per second, used for line time and the journal; a speed not listed here,
// B0 included, counts as 9600.
unsigned baudOf(speed_t speed) {
    switch (speed) {
        case B1200:
            return 1200;
        case B2400:
            return 2400;
        case B4800:
            return 4800;
        case B9600:
            return 9600;
        case B19200:
            return 19200;
        case B38400:
            return 38400;
        case B57600:
            return 57600;
        case B115200:
            return 115200;
        case B230400:
            return 230400;
        case B460800:
            return 460800;
        case B921600:
            return 921600;
        default:
            return 9600;
    }
}

// What a byte sent at one speed or framing looks like read at another:
// something else, always the same for the same byte.
std::uint8_t garbled(std::uint8_t b) { return static_cast<std::uint8_t>((b * 167u + 13u) ^ 0x5Au); }

// A slot set to _POSIX_VDISABLE matches no byte, so a disabled control character is passed on as
// data.
bool isSpecial(const termios& t, int index, std::uint8_t b) {
    return t.c_cc[index] != _POSIX_VDISABLE && t.c_cc[index] == b;
}

}  // namespace

// Forwards the chip's trace lines to the world's journal under "chip".
class SerialDevice::ChipTrace final : public chip::Trace {
public:
    explicit ChipTrace(Journal& journal) : journal_(journal) {}
    void event(std::string_view line) override { journal_.note("chip", line); }

private:
    Journal& journal_;
};

// Control-character slots not set here stay zero.
termios SerialDevice::cookedSettings() {
    termios t{};
    t.c_iflag = ICRNL | IXON | BRKINT | IMAXBEL;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CS8 | CREAD | HUPCL | CLOCAL;
    t.c_lflag = ICANON | ISIG | IEXTEN | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE;
    t.c_cc[VINTR] = 0x03;
    t.c_cc[VQUIT] = 0x1C;
    t.c_cc[VERASE] = 0x7F;
    t.c_cc[VKILL] = 0x15;
    t.c_cc[VEOF] = 0x04;
    t.c_cc[VSTART] = 0x11;
    t.c_cc[VSTOP] = 0x13;
    t.c_cc[VSUSP] = 0x1A;
    t.c_cc[VMIN] = 1;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    return t;
}

// Ten bits a byte at `baud` makes 10^10 / baud ns per byte, rounded to the nearest. At 9600 that
// is (10^10 + 4800) / 9600 = 1041667 ns.
loop::Duration SerialDevice::lineTime(std::size_t bytes, unsigned baud) {
    // A byte's time rounded to the nanosecond once, so that the time of a
    // run does not depend on how the line cut it (86806 ns at 115200).
    const std::int64_t byteNs = (10'000'000'000LL + baud / 2) / baud;
    return std::chrono::duration_cast<loop::Duration>(
        std::chrono::nanoseconds(static_cast<std::int64_t>(bytes) * byteNs));
}

SerialDevice::SerialDevice(World& world, std::string path, chip::ChipOptions chipOptions, chip::FaultOptions faults,
                           termios found)
    : world_(world),
      path_(std::move(path)),
      chipOptions_(std::move(chipOptions)),
      faults_(std::move(faults)),
      trace_(std::make_unique<ChipTrace>(world.journal)),
      alive_(std::make_shared<bool>(true)),
      found_(found),
      settings_(found) {
    // The chip gets this device as its line, so its output comes back through write(const
    // uint8_t*, size_t).
    chip_ = std::make_unique<chip::Chip>(chipOptions_, faults_, *this, *trace_);
}

// Agenda callbacks hold alive_ and capture `this`; clearing the flag makes any still pending
// return without touching the destroyed device.
SerialDevice::~SerialDevice() { *alive_ = false; }

// Compares the flags, control characters and both speeds field by field, so other termios members
// play no part.
bool SerialDevice::settingsAsFound() const {
    return settings_.c_iflag == found_.c_iflag && settings_.c_oflag == found_.c_oflag &&
           settings_.c_cflag == found_.c_cflag && settings_.c_lflag == found_.c_lflag &&
           std::memcmp(settings_.c_cc, found_.c_cc, sizeof settings_.c_cc) == 0 &&
           cfgetispeed(&settings_) == cfgetispeed(&found_) && cfgetospeed(&settings_) == cfgetospeed(&found_);
}

// An input speed of B0 means "same as output". 8N1 needs CS8, no parity and one stop bit.
bool SerialDevice::lineMatches() const {
    const speed_t in = cfgetispeed(&settings_);
    return cfgetospeed(&settings_) == B115200 && (in == B115200 || in == B0) && (settings_.c_cflag & CSIZE) == CS8 &&
           (settings_.c_cflag & (PARENB | CSTOPB)) == 0;
}

// Pending output and bytes still on the line are dropped. Runs already scheduled reach toChip()
// and arrive(), which return at once because present_ is false.
void SerialDevice::unplug() {
    world_.journal.note("serial", "unplugged " + path_);
    present_ = false;
    output_.clear();
    onLine_.clear();
}

// ---- the kernel's calls ------------------------------------------------------

int SerialDevice::open(std::uint64_t, bool root) {
    // Once unplugged, the node is gone for new opens.
    if (!present_) {
        errno = ENOENT;
        return -1;
    }
    // Exclusive mode turns away every open but root's; the description is not checked.
    if (exclusive_ && !root) {
        errno = EBUSY;
        return -1;
    }
    return 0;
}

void SerialDevice::close(std::uint64_t description) {
    // As in the kernel, closing the description that holds the flock releases it. Exclusive mode
    // stays set.
    if (lockHolder_ == description) lockHolder_ = 0;
}

bool SerialDevice::readable() const {
    // True, so that poll wakes the reader and its read returns 0.
    if (!present_) return true;  // end of file
    // In canonical mode, only finished lines count; a line still being edited in line_ is not
    // readable.
    return (settings_.c_lflag & ICANON) ? !lines_.empty() : !input_.empty();
}

bool SerialDevice::writable() const {
    if (!present_) return true;  // an error
    // POLLOUT needs kWritableRoom bytes free, i.e. at most 3840 bytes queued.
    return output_.size() + kWritableRoom <= kOutputBuffer;
}

ssize_t SerialDevice::read(void* buf, std::size_t n) {
    if (!present_) return 0;  // a hung-up line reads as its end
    std::size_t take = input_.size();
    // A canonical read takes at most what is left of the front line. With lines_ {5, 3}, read(buf,
    // 2) takes 2 and leaves {3, 3}.
    if (settings_.c_lflag & ICANON) take = lines_.empty() ? 0 : lines_.front();
    take = std::min(take, n);
    if (take == 0) {
        // A zero-byte read returns 0 rather than EAGAIN.
        if (n == 0) return 0;
        errno = EAGAIN;
        return -1;
    }
    auto* out = static_cast<std::uint8_t*>(buf);
    std::copy_n(input_.begin(), take, out);
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(take));
    if (settings_.c_lflag & ICANON) {
        lines_.front() -= take;
        if (lines_.front() == 0) lines_.pop_front();
    }
    return static_cast<ssize_t>(take);
}

ssize_t SerialDevice::write(const void* buf, std::size_t n) {
    if (!present_) {
        errno = EIO;
        return -1;
    }
    const auto* in = static_cast<const std::uint8_t*>(buf);
    const bool post = (settings_.c_oflag & OPOST) != 0;
    std::size_t taken = 0;
    for (; taken < n; ++taken) {
        std::uint8_t b = in[taken];
        // The NL-to-CRNL test uses the byte before OCRNL maps it, so a CR turned into NL is not
        // expanded.
        const bool crlf = post && (settings_.c_oflag & ONLCR) && b == '\n';
        if (post && (settings_.c_oflag & OCRNL) && b == '\r') b = '\n';
        // An expanded newline needs two slots and goes in whole or not at all. With 4095 bytes
        // queued, writing "\n" takes nothing and fails with EAGAIN.
        if (output_.size() + (crlf ? 2 : 1) > kOutputBuffer) break;
        if (crlf) output_.push_back('\r');
        output_.push_back(b);
    }
    if (taken == 0 && n > 0) {
        errno = EAGAIN;
        return -1;
    }
    // Starts the line if it is idle; otherwise the running run's callback picks these bytes up.
    transmit();
    return static_cast<ssize_t>(taken);
}

short SerialDevice::ready(short events) const {
    // An unplugged device reports POLLERR and POLLHUP and whatever was asked, so a waiting caller
    // always wakes.
    if (!present_) return static_cast<short>((events & (POLLIN | POLLOUT)) | POLLERR | POLLHUP);
    short revents = 0;
    if ((events & POLLIN) && readable()) revents |= POLLIN;
    if ((events & POLLOUT) && writable()) revents |= POLLOUT;
    return revents;
}

int SerialDevice::tcgetattr(termios* t) const {
    if (!present_) {
        errno = EIO;
        return -1;
    }
    *t = settings_;
    return 0;
}

int SerialDevice::tcsetattr(int when, const termios* t) {
    if (!present_) {
        errno = EIO;
        return -1;
    }
    // The new settings take effect at once whichever of the three is given.
    if (when != TCSANOW && when != TCSADRAIN && when != TCSAFLUSH) {
        errno = EINVAL;
        return -1;
    }
    const bool wasCanonical = (settings_.c_lflag & ICANON) != 0;
    settings_ = *t;
    const bool canonical = (settings_.c_lflag & ICANON) != 0;
    // TCSAFLUSH discards all pending input, the line being edited included.
    if (when == TCSAFLUSH) {
        input_.clear();
        line_.clear();
        lines_.clear();
    } else if (wasCanonical && !canonical) {
        // What was being edited becomes readable as it is.
        input_.insert(input_.end(), line_.begin(), line_.end());
        line_.clear();
        // Line lengths mean nothing in raw mode.
        lines_.clear();
    } else if (!wasCanonical && canonical && !input_.empty()) {
        // Pending raw input becomes a single line so that canonical reads can still return it.
        lines_ = {input_.size()};
    }
    // Clearing IXON lifts an XOFF stop, so output held back can leave.
    if (!(settings_.c_iflag & IXON)) stopped_ = false;
    world_.journal.note("serial", "settings " + std::to_string(baudOf(cfgetospeed(&settings_))) +
                                      (lineMatches() ? " 8N1" : " garbling") +
                                      ((settings_.c_lflag & (ICANON | ECHO)) ? " cooked" : " raw"));
    // New settings may let held output go, e.g. once CRTSCTS is cleared.
    transmit();
    return 0;
}

int SerialDevice::ioctl(unsigned long request, void* arg) {
    if (!present_) {
        errno = EIO;
        return -1;
    }
    // Only the exclusive-mode requests are known. The mode lives on the device, not the
    // descriptor, so it outlasts close().
    switch (request) {
        case TIOCEXCL:
            exclusive_ = true;
            return 0;
        case TIOCNXCL:
            exclusive_ = false;
            return 0;
        case TIOCGEXCL:
            *static_cast<int*>(arg) = exclusive_ ? 1 : 0;
            return 0;
        default:
            errno = ENOTTY;
            return -1;
    }
}

int SerialDevice::flock(std::uint64_t description, int operation) {
    // Unlocking by a description that does not hold the lock still succeeds.
    if (operation & LOCK_UN) {
        if (lockHolder_ == description) lockHolder_ = 0;
        return 0;
    }
    // Every lock request is treated as exclusive, shared or not. A second lock by the holder
    // succeeds, and lockedElsewhere_ makes every request fail.
    if (lockedElsewhere_ || (lockHolder_ != 0 && lockHolder_ != description)) {
        errno = EWOULDBLOCK;
        return -1;
    }
    lockHolder_ = description;
    return 0;
}

// ---- the line ------------------------------------------------------------------

std::size_t SerialDevice::cut(std::size_t available) {
    // One time in four, a run with at least two bytes is cut at a random point. With 10 bytes
    // available, the run carries either all 10 or between 1 and 9.
    if (available > 1 && world_.random.chance(1, 4)) return world_.random.between(1, available - 1);
    return available;
}

void SerialDevice::transmit() {
    // The guard keeps a single run on the line; the callback clears transmitting_ and calls back
    // in here for the rest. An XOFF stop ends in arrive() on XON or in tcsetattr().
    if (transmitting_ || stopped_ || output_.empty() || !present_) return;
    // Hardware flow control waits for a CTS that this chip never raises.
    if (settings_.c_cflag & CRTSCTS) return;
    const std::size_t k = cut(output_.size());
    std::vector<std::uint8_t> run(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(k));
    output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(k));
    transmitting_ = true;
    // Timed at the host's output speed (9600 if not listed in baudOf), even when the bytes arrive
    // garbled.
    const loop::TimePoint at = world_.now() + lineTime(k, baudOf(cfgetospeed(&settings_)));
    world_.agenda.at(at, [this, alive = alive_, run = std::move(run)]() mutable {
        if (!*alive) return;
        transmitting_ = false;
        toChip(std::move(run));
        transmit();
    });
}

void SerialDevice::toChip(std::vector<std::uint8_t> bytes) {
    if (!present_) return;
    // Garbling follows the settings at the time of delivery, not at the time of the write.
    if (!lineMatches())
        for (auto& b : bytes) b = garbled(b);
    world_.journal.note("host>chip", hexBytes(bytes.data(), bytes.size()));
    chip_->onBytes(bytes.data(), bytes.size(), world_.now());
    // The bytes may have moved the chip's next deadline.
    scheduleTick();
}

std::size_t SerialDevice::write(const std::uint8_t* data, std::size_t len) {
    if (!present_) return 0;  // nobody is there to hear it
    // The chip's bytes queue here without limit; the 4095-byte bound applies only on arrival.
    onLine_.insert(onLine_.end(), data, data + len);
    receive();
    return 0;
}

void SerialDevice::receive() {
    // As in transmit(), one run at a time; the callback clears receiving_ and continues.
    if (receiving_ || onLine_.empty() || !present_) return;
    const std::size_t k = cut(onLine_.size());
    std::vector<std::uint8_t> run(onLine_.begin(), onLine_.begin() + static_cast<std::ptrdiff_t>(k));
    onLine_.erase(onLine_.begin(), onLine_.begin() + static_cast<std::ptrdiff_t>(k));
    receiving_ = true;
    // The chip's UART runs at its own speed, whatever the host set.
    world_.agenda.at(world_.now() + lineTime(k), [this, alive = alive_, run = std::move(run)]() mutable {
        if (!*alive) return;
        receiving_ = false;
        arrive(std::move(run));
        receive();
    });
}

void SerialDevice::arrive(std::vector<std::uint8_t> bytes) {
    if (!present_) return;
    // Logged before the CREAD test, so bytes that are dropped still show in the journal.
    world_.journal.note("chip>host", hexBytes(bytes.data(), bytes.size()));
    const termios& t = settings_;
    if (!(t.c_cflag & CREAD)) return;
    const bool matches = lineMatches();
    const bool canonical = (t.c_lflag & ICANON) != 0;
    std::size_t lost = 0;
    for (std::uint8_t b : bytes) {
        if (!matches) b = garbled(b);
        // The steps go in the order a tty's input processing takes: garbling, ISTRIP, IGNCR, then
        // ICRNL or INLCR, then flow control and signal characters, echo, the buffer limit and
        // finally line editing.
        if (t.c_iflag & ISTRIP) b &= 0x7F;
        if (b == '\r' && (t.c_iflag & IGNCR)) continue;
        if (b == '\r' && (t.c_iflag & ICRNL))
            b = '\n';
        else if (b == '\n' && (t.c_iflag & INLCR))
            b = '\r';
        if (t.c_iflag & IXON) {
            if (isSpecial(t, VSTOP, b)) {
                // XON and XOFF are consumed, and never reach the echo or the input buffer.
                stopped_ = true;
                continue;
            }
            if (isSpecial(t, VSTART, b)) {
                stopped_ = false;
                continue;
            }
        }
        if ((t.c_lflag & ISIG) && (isSpecial(t, VINTR, b) || isSpecial(t, VQUIT, b) || isSpecial(t, VSUSP, b)))
            continue;  // a signal for the terminal's foreground group: never this agent (O_NOCTTY)
        // The echo happens before the limit test, so a byte lost to a full buffer is still echoed.
        if (t.c_lflag & ECHO) output_.push_back(b);
        // The bound counts the line being edited as well: with 4000 bytes in input_ and 95 in
        // line_, the next byte is lost.
        if (input_.size() + line_.size() >= kInputBuffer) {
            ++lost;
            continue;
        }
        if (!canonical) {
            input_.push_back(b);
            continue;
        }
        if (isSpecial(t, VERASE, b)) {
            if (!line_.empty()) line_.pop_back();
        } else if (isSpecial(t, VKILL, b)) {
            line_.clear();
        } else if (isSpecial(t, VEOF, b) || b == '\n' || isSpecial(t, VEOL, b)) {
            // EOF ends the line without being stored, and a newline or EOL character stays in it.
            // An empty line adds no entry to lines_.
            if (!isSpecial(t, VEOF, b)) line_.push_back(b);
            input_.insert(input_.end(), line_.begin(), line_.end());
            if (!line_.empty()) lines_.push_back(line_.size());
            line_.clear();
        } else {
            line_.push_back(b);
        }
    }
    if (lost) {
        overrun_ += lost;
        world_.journal.note("serial", "input overrun, " + std::to_string(lost) + " bytes lost");
    }
    // Sends an echo, or output that an XON has just let go.
    transmit();  // an echo to send, or output that an XON lets go on
}

// Keeps a single live tick event, at the chip's earliest deadline.
void SerialDevice::scheduleTick() {
    const std::optional<loop::TimePoint> due = chip_->deadline();
    // A deadline no earlier than the one already scheduled is left to that event.
    if (!due || (tickAt_ && *tickAt_ <= *due)) return;
    tickAt_ = due;
    world_.agenda.at(*due, [this, alive = alive_, when = *due] {
        // An earlier deadline overwrote tickAt_, so the superseded event returns here without
        // ticking.
        if (!*alive || tickAt_ != when) return;  // replaced by an earlier one
        tickAt_.reset();
        chip_->tick(world_.now());
        // The tick may have set a new deadline.
        scheduleTick();
    });
}

}  // namespace mp::sim
