// XMODEM receivers paced like the real ones a chip may run, as settings of
// the chip model's bootloader (src/chip): the scenario of a case draws one
// kind and its numbers from the seed.
// - Ready: a bootloader that is ready at once: 'C' at once, then every second.
// - Lrzsz: paced like lrzsz's rx: its first 'C' in the same write as the
//   answer to the DFU start, the next one 10 s later.
// - LateFirst: its first 'C' late (0.5 to 15 s), then every 1 to 10 s.
// - Naks: refuses some blocks once each (a noisy line), and now and then
//   one block every time (the upload gives up at its tenth refusal).
// - Cancels: cancels at a block.
// - Silent: never sends 'C', or falls silent after some blocks, or at the EOT.
// - SlowFlash: a slow flash write before each answer (20 to 400 ms).
#pragma once

#include <cstddef>
#include <string>

#include "chip/options.h"
#include "sim/random.h"

namespace mp::sim {

enum class ReceiverKind { Ready, Lrzsz, LateFirst, Naks, Cancels, Silent, SlowFlash };

inline constexpr ReceiverKind kReceiverKinds[] = {
    ReceiverKind::Ready,   ReceiverKind::Lrzsz,  ReceiverKind::LateFirst, ReceiverKind::Naks,
    ReceiverKind::Cancels, ReceiverKind::Silent, ReceiverKind::SlowFlash};

std::string receiverName(ReceiverKind kind);

// Sets the bootloader's pacing and faults for a receiver of `kind`, for an
// image of `blocks` blocks, with the numbers drawn from `random`.
void paceReceiver(ReceiverKind kind, std::size_t blocks, Random& random, chip::ChipOptions& chip,
                  chip::FaultOptions& faults);

}  // namespace mp::sim
