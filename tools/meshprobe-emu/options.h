// Command-line options of the co-processor emulator: how the simulated chip
// answers and which faults it injects (the chip model's options,
// src/chip/options.h), and the emulator's own files and switches.
#pragma once

#include <string>
#include <vector>

#include "chip/options.h"

namespace mp::emu {

struct EmuOptions {
    chip::ChipOptions chip;
    chip::FaultOptions faults;
    std::vector<std::string> receiver;  // an external XMODEM receiver (argv) instead of the chip's own
    std::string pathFile;               // write the slave path here instead of standard output
    std::string trace;                  // events are appended here, one per line
    std::string orphanDir;              // removed at exit if the parent process is gone by then
    std::string networkFile;            // scenario of the simulated Zigbee network (network_sim.h)
    bool exitAfterUpdate = false;
    bool verbose = false;  // events also on standard error
};

struct ParseOutcome {
    EmuOptions options;
    bool help = false;
    std::string error;  // non-empty: bad command line
};

ParseOutcome parseOptions(int argc, char** argv);
const char* usageText();

}  // namespace mp::emu
