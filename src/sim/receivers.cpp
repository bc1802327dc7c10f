/*
 * Turns a receiver kind into settings of the chip model's bootloader. receiverName gives the name
 * a case's description prints. paceReceiver writes the pacing into ChipOptions and the faults into
 * FaultOptions, drawing every number from the case's generator. Because of that, the draws it
 * makes, and their order, are part of what a seed reproduces.
 */
#include "sim/receivers.h"

#include <algorithm>
#include <chrono>

namespace mp::sim {
namespace {

using std::chrono::milliseconds;

// Inclusive on both ends: drawMs(r, 500, 15000) can give exactly 500 or 15000 ms.
milliseconds drawMs(Random& random, std::uint64_t lo, std::uint64_t hi) {
    return milliseconds(static_cast<milliseconds::rep>(random.between(lo, hi)));
}

}  // namespace

std::string receiverName(ReceiverKind kind) {
    switch (kind) {
        case ReceiverKind::Ready:
            return "ready";
        case ReceiverKind::Lrzsz:
            return "lrzsz";
        case ReceiverKind::LateFirst:
            return "late-first-c";
        case ReceiverKind::Naks:
            return "naks";
        case ReceiverKind::Cancels:
            return "cancels";
        case ReceiverKind::Silent:
            return "silent";
        case ReceiverKind::SlowFlash:
            return "slow-flash";
    }
    return "?";
}

void paceReceiver(ReceiverKind kind, std::size_t blocks, Random& random, chip::ChipOptions& chip,
                  chip::FaultOptions& faults) {
    // The index of the image's last block, so block draws stay in [0, last]. An empty image gives
    // 0.
    const std::size_t last = blocks == 0 ? 0 : blocks - 1;
    switch (kind) {
        case ReceiverKind::Ready:
            chip.cInterval = milliseconds(1000);
            break;
        case ReceiverKind::Lrzsz:
            chip.cWithDfuAnswer = true;
            chip.cInterval = milliseconds(10000);
            break;
        case ReceiverKind::LateFirst:
            chip.firstCDelay = drawMs(random, 500, 15000);
            chip.cInterval = drawMs(random, 1000, 10000);
            break;
        case ReceiverKind::Naks:
            // One to four draws go into a set, so repeated indices collapse, and fewer distinct
            // blocks may be refused once each.
            for (std::uint64_t i = 0, n = random.between(1, 4); i < n; ++i)
                faults.refuseBlocks.insert(random.between(0, last));
            if (random.chance(1, 4)) faults.refuseAlways = random.between(0, last);
            break;
        case ReceiverKind::Cancels:
            faults.cancelAt = random.between(0, last);
            break;
        case ReceiverKind::Silent:
            // The three silences are equally likely.
            switch (random.below(3)) {
                case 0:
                    faults.noC = true;
                    break;
                case 1:
                    faults.silentAfterBlocks = random.between(0, last);
                    break;
                default:
                    faults.silentEot = true;
                    break;
            }
            break;
        case ReceiverKind::SlowFlash:
            faults.slowAck = drawMs(random, 20, 400);
            break;
    }
}

}  // namespace mp::sim
