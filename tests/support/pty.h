// A pseudo-terminal pair for tests of code that talks to a serial line.
//
//   mp::test::Pty pty;                                   // raw mode, slave held open
//   auto port = mp::ncp::SerialPort::open(pty.slavePath());
//   pty.write({0xAA, 0x00, 0x20, 0x00, 0x36});           // what the "chip" sends
//   auto got = pty.read(5, std::chrono::seconds(2));      // what the host wrote
//   pty.closeMaster();                                   // the device vanishes (EIO on the slave)
//
// The pair keeps its own slave descriptor open, so the line stays up while
// the code under test opens and closes it. Not thread-safe: one test thread
// drives the master side.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace mp::test {

class Pty {
public:
    using Bytes = std::vector<std::uint8_t>;

    Pty();  // check ok() before use
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool ok() const { return master_ >= 0; }
    const std::string& error() const { return error_; }

    int master() const { return master_; }
    const std::string& slavePath() const { return slavePath_; }

    // Writes all bytes to the master (the host reads them on the slave).
    bool write(const Bytes& bytes);
    bool write(std::initializer_list<std::uint8_t> bytes) { return write(Bytes(bytes)); }

    // Whatever the host wrote, up to max bytes: waits at most bound for the
    // first byte, then takes what is there. Empty if nothing came.
    Bytes read(std::size_t max, std::chrono::milliseconds bound);
    // Collects exactly n bytes, or fewer if bound runs out first.
    Bytes readExactly(std::size_t n, std::chrono::milliseconds bound);
    // Drops whatever the host wrote so far.
    void drain();

    // Closes the master: reads on the slave then fail with EIO (a vanished device).
    void closeMaster();

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
    std::string error_;
};

}  // namespace mp::test
