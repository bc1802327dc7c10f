// The co-processor emulator (meshprobe-emu) as a child process of a test.
//
//   mp::test::Emulator emu({"--status", "0x98", "--c-interval-ms", "200"});
//   ASSERT_TRUE(emu.ok()) << emu.error();
//   auto port = mp::ncp::SerialPort::open(emu.path());   // the chip's line
//   ...
//   EXPECT_TRUE(emu.waitForTrace("ack-received", std::chrono::seconds(5)));
//   auto image = emu.image();                            // what reached the chip
//
// The emulator runs with --trace and --image-out pointing into a temporary
// directory of its own under the test run's root (support/temp_dir.h; so do
// not pass those two); the destructor stops it with SIGTERM, waits for it and
// removes the directory. The binary is
// MP_BINARY_DIR "/meshprobe-emu". Trace lines and options: docs/emulator.md.
// The emulator is ended with SIGTERM when the thread that started it ends (a
// test process that dies on a fatal line leaves none behind), so start it
// from the test's own thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mp::test {

class Emulator {
public:
    // Starts the emulator with these extra arguments and waits (at most 5 s)
    // for the slave path it prints.
    explicit Emulator(std::vector<std::string> args = {});
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& error() const { return error_; }

    const std::string& path() const { return path_; }  // the serial device to open
    pid_t pid() const { return pid_; }

    // The trace lines written so far.
    std::vector<std::string> trace() const;
    // Trace lines are matched by whole words at their start: "block 1" matches
    // "block 1 ack" but not "block 10 ack", "eot" does not match "eot-answer 0x06".
    // Waits until such a line is there; false if bound ran out.
    bool waitForTrace(const std::string& prefix, std::chrono::milliseconds bound) const;
    std::size_t countTrace(const std::string& prefix) const;

    // The image written at the last EOT (empty if none arrived).
    std::vector<std::uint8_t> image() const;
    const std::string& dir() const { return dir_; }  // the temporary directory
    std::string imagePath() const { return dir_ + "/image.bin"; }
    std::string tracePath() const { return dir_ + "/trace.log"; }

    // Waits at most bound for the emulator to exit on its own (after
    // --exit-after-update); its exit status, or nothing if it still runs.
    std::optional<int> waitExit(std::chrono::milliseconds bound);
    // SIGTERM and wait; the exit status (also when it had ended already).
    int stop();

private:
    std::string dir_;
    std::string path_;
    std::string error_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace mp::test
