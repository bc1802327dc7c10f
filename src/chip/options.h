// How the simulated co-processor answers and which faults it shows. The
// chip model (chip.h, bootloader.h, wire.h) reads these; the emulator fills
// them from its command line (tools/meshprobe-emu), the simulation from the
// scenario its seed draws.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace mp::chip {

struct FirmwareVersion {
    std::uint8_t major = 1, minor = 2, maint = 3;
    std::string text() const;  // "1.2.3"
    bool operator==(const FirmwareVersion&) const = default;
};

struct StackVersion {
    std::uint8_t major = 6, minor = 7;
};

// What a healthy chip answers, and how its bootloader is paced.
struct ChipOptions {
    std::uint8_t status = 0x00;     // ping and version status (0x98: no image, 0x96: invalid image)
    FirmwareVersion fw;             // version answer, bytes 3..5
    StackVersion stack;             // version answer, bytes 6..7
    std::uint8_t transRev = 0x01;   // version answer, byte 1
    std::uint8_t productId = 0x02;  // version answer, byte 2
    std::size_t versionLength = 8;  // data bytes of the version answer, status included
    std::uint8_t resetStatus = 0x00;
    std::uint8_t btlStatus = 0x00;                  // bootloader start answer
    std::uint8_t dfuStatus = 0x00;                  // DFU start answer; 0 enters the XMODEM receiver
    std::uint8_t dfuResult = 0x00;                  // status carried by the DFU result event
    std::optional<FirmwareVersion> updateVersion;   // firmware after an update; default fw
    std::chrono::milliseconds firstCDelay{0};       // from entering the update mode to the first 'C'
    std::chrono::milliseconds cInterval{1000};      // 'C' repeat while waiting for the first block
    std::chrono::milliseconds dfuResultDelay{100};  // from the EOT answer to the DFU result event
    std::chrono::milliseconds blockTimeout{1000};   // a block that stops arriving is NAKed after this
    bool cWithDfuAnswer = false;                    // the first 'C' leaves in the same write as the DFU-start answer
    std::string expectImage;                        // the update is refused unless exactly this image arrives
    std::string imageOut;                           // the received image is written here at every EOT
};

// Faults the chip can be told to show. Block indexes count from 0 (the first
// block of the image is index 0, block number 1 on the wire).
struct FaultOptions {
    bool silent = false;                           // never answers a request
    std::chrono::milliseconds delay{0};            // before every answer frame
    bool noise = false;                            // garbage (never 0xAA) before every frame
    bool split = false;                            // frames written in several pieces with pauses
    bool silentReset = false;                      // no answer to the reset
    std::set<std::size_t> refuseBlocks;            // NAK each of these once
    std::optional<std::size_t> refuseAlways;       // NAK this block every time
    std::optional<std::size_t> cancelAt;           // answer CAN to this block
    bool noC = false;                              // never sends 'C'
    std::optional<std::size_t> silentAfterBlocks;  // no answer at all once this many blocks were accepted
    bool silentEot = false;                        // no answer to EOT
    std::uint8_t eotAnswer = 0x06;                 // answer to EOT (ACK unless told otherwise)
    bool noDfuResult = false;                      // no DFU result event after the EOT
    std::chrono::milliseconds slowAck{0};          // before every block answer (a slow flash write)
    std::uint32_t noiseSeed = 0x2545F491u;         // the garbage's generator: a run repeats
};

}  // namespace mp::chip
