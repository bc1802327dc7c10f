// The emulated chip behind a link whose reader runs, as the firmware
// benchmarks use it: the emulator with the given options, its line opened
// as the agent opens the real one, and the link over it. Destroyed in the
// other order: the link (its reader), the port, the emulator.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ncp/link/link.h"
#include "ncp/link/serial_port.h"
#include "support/emulator.h"

namespace mp::bench {

struct EmulatedChip {
    explicit EmulatedChip(std::vector<std::string> args) : emu(std::move(args)) {
        if (!emu.ok()) {
            error = emu.error();
            return;
        }
        auto [opened, err] = ncp::SerialPort::open(emu.path());
        if (err) {
            error = err.text();
            return;
        }
        port.reset(opened);
        link = std::make_unique<ncp::Link>(*port);
        link->startReader();
    }

    test::Emulator emu;
    std::unique_ptr<ncp::SerialPort> port;
    std::unique_ptr<ncp::Link> link;
    std::string error;  // empty when the link is up
};

}  // namespace mp::bench
