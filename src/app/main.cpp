#include "app/startup.h"
#include "common/log.h"
#include "common/standard_fds.h"

int main(int argc, char** argv) {
    // First of all: nothing opened later (the serial line, the bus
    // connection, event descriptors) may become standard output or error.
    if (auto err = mp::openStandardDescriptors())
        mp::log::startup().fatal("Could not open the standard descriptors", {mp::log::f("error", err.text())});
    return mp::app::run(argc, argv);
}
