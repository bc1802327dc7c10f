#include <csignal>

#include "app/startup.h"
#include "common/log.h"
#include "common/standard_fds.h"
#include "loop/clock.h"
#include "loop/descriptors.h"

int main(int argc, char** argv) {
    // First of all: nothing opened later (the serial line, the bus
    // connection, the signal descriptor) may become standard output or error.
    if (auto err = mp::openStandardDescriptors())
        mp::log::startup().fatal("Could not open the standard descriptors", {mp::log::f("error", err.text())});
    // A closed or broken standard output (the upload's progress records go
    // there) is a write error to ignore, never a signal that ends the
    // process in the middle of a firmware update.
    std::signal(SIGPIPE, SIG_IGN);
    mp::loop::SteadyClock clock;
    mp::loop::SystemDescriptors descriptors;
    return mp::app::run(argc, argv, clock, descriptors);
}
