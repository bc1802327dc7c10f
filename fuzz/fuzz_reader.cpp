// The link's reader fed arbitrary chunks: resynchronisation, partial frames,
// bad checksums and dispatch, until the port reports closed.
#include "common/timer.h"
#include "fake_port.h"
#include "ncp/link.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mp::fuzz::setUpLogs();
    mp::fuzz::ChunkSource src(data, size);
    mp::fuzz::FakePort port(src, false);
    // A timer service of this input alone: the expiry timers of the
    // registrations below are gone with it, so every input frees what it
    // allocated and the fuzzer's leak check stays meaningful.
    mp::TimerService timers;
    mp::ncp::Link link(port, {}, timers);
    // Waiting requests on a few signatures (SoC ping, SoC version, network
    // information), so dispatch runs too; each frame delivered is checked.
    for (std::uint16_t sig : {0x0000, 0x0002, 0x0100})
        link.registerHandler(
            sig,
            [sig](std::optional<mp::ncp::Frame> frame) {
                if (frame && frame->signature() != sig) __builtin_trap();
            },
            1);
    link.run();  // ends when the chunks are used up (port closed)
    return 0;
}
