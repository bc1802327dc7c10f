// The XMODEM-CRC sender that uploads the firmware image to the chip's
// bootloader over the serial line.
//
// Our variant: 128-byte blocks only (SOH), CRC-16/XMODEM only, the image
// padded with 0x00, the transfer starts after a read that begins with 'C',
// a short pause before every block, the transfer abandoned at the tenth
// refused block counted over the whole transfer, a cancel (CAN) from the
// receiver ends it without error, and one EOT that must be acknowledged.
//
// Runs on the NCP worker with the port lent by the link (PortLease): the
// upload is the port's only reader and uses it without a lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "ncp/firmware/firmware_files.h"
#include "ncp/link/frame.h"
#include "ncp/link/serial_port.h"

namespace mp::ncp {

inline constexpr std::uint8_t kXmodemSoh = 0x01;
inline constexpr std::uint8_t kXmodemEot = 0x04;
inline constexpr std::uint8_t kXmodemAck = 0x06;
inline constexpr std::uint8_t kXmodemNak = 0x15;
inline constexpr std::uint8_t kXmodemCan = 0x18;
inline constexpr std::uint8_t kXmodemCrcRequest = 0x43;  // 'C'

inline constexpr std::size_t kXmodemPayloadSize = 128;
inline constexpr std::size_t kXmodemBlockSize = kXmodemPayloadSize + 5;

// One block of the upload.
struct Dataframe {
    std::uint8_t soh = kXmodemSoh;
    std::uint8_t seq = 0;                                // (block index + 1) modulo 256
    std::uint8_t cSeq = 0;                               // 255 - seq
    std::span<const std::uint8_t> payload;               // 128 bytes of the padded image, not a copy
    std::uint16_t crc = 0;                               // CRC-16/XMODEM of payload
    std::array<std::uint8_t, kXmodemBlockSize> frame{};  // soh seq cSeq payload crc-high crc-low

    // Diagnostic text: "soh: %2x, seq: %4x, crc: %4x\npayload: [..]\n\nframe: [..]\n".
    std::string String() const;
};

// The padded image and its blocks. The blocks' payloads point into `padded`,
// so the two travel together: the record can be moved (a moved vector keeps
// its storage) but not copied.
struct XmodemBlocks {
    std::vector<std::uint8_t> padded;
    std::vector<Dataframe> frames;

    XmodemBlocks() = default;
    XmodemBlocks(XmodemBlocks&&) = default;
    XmodemBlocks& operator=(XmodemBlocks&&) = default;
    XmodemBlocks(const XmodemBlocks&) = delete;
    XmodemBlocks& operator=(const XmodemBlocks&) = delete;
};

// Where the progress and failure lines go: standard output unless replaced.
using XmodemConsole = std::function<void(std::string_view text)>;

// Timing of the upload. The bounds are ours: they keep a silent receiver
// from holding the NCP worker for ever, and a bound that runs out ends the
// upload with an error, except while waiting for 'C': a read that times out
// there is one of the startReads reads, so a silent bootloader ends that
// wait after startReads x startReadBound (10 x 3 s = 30 s). That covers two
// repeats of a standard receiver, which sends 'C' every 10 s (lrzsz's rx);
// bootloaders that repeat it every second need one read. A block's answer
// and the EOT's answer may take up to 10 s each. A read woken without data
// is read again within what is left of the same bound.
// The whole upload, from the first read for 'C' to the EOT's answer, ends at
// a deadline as well, so that a receiver that answers every block just
// within its bound cannot hold the NCP worker (and a held stop) for hours:
// uploadDeadline, or when it is zero the built-in uploadDeadlineFor() of the
// image. Every read is cut to what is left of it.
// The deadlines and the pause before each block are kept on `clock`. A read
// waits on the port itself for the bound it is given, so the clock is the
// steady one (the port's own time) unless the port's time is the clock's
// too, as with a scripted receiver in a test.
struct XmodemOptions {
    std::chrono::milliseconds startReadBound{3000};     // each of the reads waiting for 'C'
    std::chrono::milliseconds blockAnswerBound{10000};  // the answer to one block
    std::chrono::milliseconds eotAnswerBound{10000};    // the answer to EOT
    std::chrono::milliseconds blockPause{10};           // before every block is written
    std::chrono::milliseconds uploadDeadline{0};        // zero: uploadDeadlineFor(blocks, blockPause)
    int startReads = 10;                                // reads allowed to find the 'C'
    int maxRefusals = 10;                               // refused blocks over the whole transfer that end it
    Clock* clock = nullptr;                             // null: the steady clock
    XmodemConsole console;                              // empty: standard output (log::progress)
    // Called with the blocks acknowledged so far and the number of blocks:
    // once when the receiver has asked for the first block (0), then after
    // every acknowledged block. Empty: not called.
    std::function<void(std::size_t acked, std::size_t blocks)> onProgress;
};

// The built-in deadline of an upload of `blocks` blocks: twice the time the
// blocks take at 115200 baud 8N1 (133 bytes of 10 bits each) with the pause
// before each, plus 60 s, rounded up to whole seconds. Twice the line time
// leaves room for a receiver that takes as long to answer as a block takes
// to send; the 60 s cover the wait for the first 'C' (30 s at most) and the
// EOT. A 2 MiB image (16384 blocks) gets 766 s, a 256 KiB one 149 s.
std::chrono::milliseconds uploadDeadlineFor(std::size_t blocks,
                                            std::chrono::milliseconds blockPause = std::chrono::milliseconds(10));

// Every byte as two upper-case hexadecimal digits and a space ("01 AB ").
std::string hex2Str(std::span<const std::uint8_t> bytes);

// CRC-16/XMODEM: polynomial 0x1021, initial value 0, not reflected, no final XOR.
std::uint16_t crc16xmodem(std::span<const std::uint8_t> bytes);

// Pads the image with 0x00 to a multiple of 128 bytes and cuts it into blocks.
XmodemBlocks calculateFrames(std::vector<std::uint8_t> image);

// Sends the blocks to a receiver that asks with 'C'. Errors: a read's error,
// "Serial port closed" for a read of no bytes, a bound for an answer that
// runs out, "upload deadline of <time> ran out ..." when the whole upload
// outlasts its deadline, "failure to send the binary" at the last allowed refusal, the
// EOT write's error, "\nNCP not finished the upload, ERROR{0x%02x}" for an
// EOT not acknowledged. No error when no 'C' came within the allowed reads
// (nothing is sent) or when the receiver cancelled. A block that cannot be
// written whole is fatal ("Failed to write buffer to serial port").
// The bytes that came behind the EOT's ACK in the same read are not part of
// the transfer (the chip's result event may follow at once): they go to
// *afterEot when given.
Err sendBin(Port& port, std::span<const Dataframe> blocks, const XmodemOptions& options = {},
            Bytes* afterEot = nullptr);

// Cuts the image (read and checked before the chip was told to take it)
// into blocks and sends them with sendBin.
Err startProcessUpdate(Port& port, std::vector<std::uint8_t> image, const XmodemOptions& options = {},
                       Bytes* afterEot = nullptr);

}  // namespace mp::ncp
