// The chip's bootloader in firmware-update mode: an XMODEM-CRC receiver.
//
// It sends 'C' until the first block starts (the first one at once, or
// late, or in the same write as the DFU-start answer; then one every
// interval) and hears nothing before its first 'C' (it is not listening
// yet: those bytes are lost). It takes 133-byte blocks (SOH, number, 255 - number, 128 data
// bytes, CRC-16/XMODEM high byte first), ACKs good ones (a repeat of the
// previous block is ACKed and ignored), NAKs bad ones and answers EOT. The
// faults of FaultOptions apply here: refusals, a cancel, silence, a slow
// flash write before every answer.
//
// Like a real bootloader it checks what it received before it reports
// success: an empty transfer, or one that differs from the expected image,
// is refused (refusal() tells why; the DFU result then carries a failure).
//
// Time comes from the chip's work time (work_time.h): the bootloader never
// waits, its pauses move that time on.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "chip/options.h"
#include "chip/trace.h"
#include "chip/wire.h"
#include "chip/work_time.h"

namespace mp::chip {

class Bootloader {
public:
    enum class Outcome { Running, Complete, Cancelled };

    // The received image is written to chip.imageOut (if set) at every EOT,
    // before the EOT is answered.
    Bootloader(const ChipOptions& chip, const FaultOptions& faults, Wire& wire, Trace& trace, WorkTime& time);

    // cAlreadySent: the first 'C' went out with the DFU-start answer.
    void start(bool cAlreadySent = false);
    bool active() const { return active_; }

    // Takes bytes written by the host while in update mode. Returns how many
    // were used: the transfer may end (EOT acknowledged, or a cancel) in the
    // middle of them, and the rest belong to the frame protocol again.
    std::size_t feed(const std::uint8_t* data, std::size_t len);
    // Sends what falls due at the chip's work time.
    void tick();
    std::optional<loop::TimePoint> deadline() const;

    Outcome outcome() const { return outcome_; }
    const std::vector<std::uint8_t>& image() const { return image_; }
    // Why a completed transfer is refused; empty when the image is good.
    const std::string& refusal() const { return refusal_; }

private:
    void onBlock();
    void onEot();
    void answer(std::uint8_t byte);
    bool silenced() const;
    void writeImage();
    std::string checkImage() const;

    const ChipOptions& chip_;
    const FaultOptions& faults_;
    Wire& wire_;
    Trace& trace_;
    WorkTime& time_;

    bool active_ = false;
    Outcome outcome_ = Outcome::Running;
    bool firstBlockSeen_ = false;  // 'C' stops once a block starts
    bool ready_ = false;           // listening: its first 'C' went out
    loop::TimePoint nextC_{};
    std::vector<std::uint8_t> block_;  // the block being received, SOH first
    loop::TimePoint lastByte_{};
    std::size_t accepted_ = 0;           // blocks accepted so far = index of the next block
    std::set<std::size_t> refusedOnce_;  // refuseBlocks already used
    std::vector<std::uint8_t> image_;
    std::string refusal_;
};

}  // namespace mp::chip
