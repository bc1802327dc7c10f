// What the start-up is given besides its command line: every built-in value
// (the firmware directory, the broker's address, every time-out, pause and
// retry count) as the agent's parts take them, with the values the agent
// ships with. The program runs with these defaults; a simulation runs the
// very same start-up with its own (a scratch firmware directory, its own
// broker address) and chooses the order of the loop's ready tasks.
#pragma once

#include "adapter/messaging_service.h"
#include "loop/loop.h"
#include "ncp/service/service_options.h"

namespace mp::app {

struct Settings {
    // The NCP service's settings; its device is replaced by the command
    // line's (-d, "/dev/ttyUSB0" by default).
    ncp::ServiceOptions ncp;
    // The messaging service's: the broker's address, the transport's waits
    // and retries, the exit drain's bound.
    adapter::ServiceOptions messaging;
    // Which of the loop's ready tasks runs next (a simulation's seeded
    // choice); empty: the oldest first.
    loop::Loop::Chooser chooser;
};

}  // namespace mp::app
