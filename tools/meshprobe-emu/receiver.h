// An external XMODEM receiver in place of the emulator's own: a program such
// as lrzsz's `rx -X -c FILE` runs on a line of its own, and the emulator
// relays bytes between the host's line and that line while the chip is in
// firmware-update mode. The program sets up and flushes its own line as it
// likes; the host's line is never touched by it.
//
// Its line is a socket pair, not a pseudo-terminal: rx drains and flushes
// its terminal when it exits, and on a pseudo-terminal that flush throws
// away whatever the relay has not read yet (the ACK of the EOT, now and
// then), where on a real serial line the drain would have sent it. On a
// socket the terminal calls simply fail.
//
// The transfer ends when the program exits: status 0 is a complete transfer,
// anything else a failed one. The last bytes it wrote are passed on before
// its end is noted.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "chip/trace.h"
#include "chip/update_receiver.h"

namespace mp::emu {

class ExternalReceiver final : public chip::UpdateReceiver {
public:
    enum class Outcome { Running, Complete, Failed };

    ExternalReceiver(std::vector<std::string> argv, chip::Trace& trace, bool verbose);
    ~ExternalReceiver() override;
    ExternalReceiver(const ExternalReceiver&) = delete;
    ExternalReceiver& operator=(const ExternalReceiver&) = delete;

    // Starts the program; false (traced) if it cannot be started.
    bool start() override;
    bool active() const override { return pid_ > 0; }
    bool complete() const override { return outcome_ == Outcome::Complete; }

    // Bytes the host wrote: passed to the program.
    void feed(const std::uint8_t* data, std::size_t len) override;
    // The terminal and the program's exit to watch while active (-1
    // otherwise). When either is ready, collect() gives the program's bytes
    // for the host; once it has exited, its last bytes too, and its end is
    // noted.
    int fd() const { return master_; }
    int exitFd() const { return exitFd_; }
    std::vector<std::uint8_t> collect() override;

private:
    void relay(std::vector<std::uint8_t>& out);
    void stop();  // reaps the program, killing it if it does not end in time
    void finish();

    std::vector<std::string> argv_;
    chip::Trace& trace_;
    bool verbose_;
    int master_ = -1;  // our end of the program's line
    int exitFd_ = -1;  // readable once the program has exited
    pid_t pid_ = -1;
    Outcome outcome_ = Outcome::Running;
};

}  // namespace mp::emu
