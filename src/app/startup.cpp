#include "app/startup.h"

#include <cstdio>
#include <string>
#include <vector>

#include "adapter/messaging_service.h"
#include "app/device_lock.h"
#include "app/options.h"
#include "common/log.h"
#include "common/process_end.h"
#include "common/termination.h"
#include "ncp/service.h"

namespace mp::app {

int run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = parseOptions(argc > 0 ? argv[0] : "meshprobe", args);
    if (parsed.exitCode >= 0) {
        std::fputs(parsed.message.c_str(), stderr);
        return parsed.exitCode;
    }
    log::SetupLog(parsed.options.verbose ? "debug" : "info");
    // Before any thread starts: stop requests go to one watcher thread, which
    // holds them while a firmware update changes the chip.
    termination::install();

    // One agent per chip, before the bus and the device are touched. The
    // lock is kept until the process ends.
    auto [deviceLock, lockErr] = lockDevice(parsed.options.device);
    if (lockErr) log::startup().fatal("Could not acquire NCP hardware.", {log::f("error", lockErr.text())});

    ncp::ServiceOptions ncpOptions;
    ncpOptions.device = parsed.options.device;
    // Both services live until the process ends; neither is stopped on any path.
    auto* ncpService = new ncp::Service(ncpOptions);

    if (auto err = adapter::Init())
        log::startup().fatal("Could not establish ZAVO connection", {log::f("error", err.text())});
    adapter::SendAdapterStateReport("STARTING");
    if (auto err = ncpService->Init())
        log::startup().fatal("Could not acquire NCP hardware.", {log::f("error", err.text())});
    // From here on stop requests no longer end the process by themselves:
    // it is about to exit with its own status.
    termination::ignoreFromNow();
    log::startup().info("Zigbee adapter initialization successful");
    process_end::exitNow(0);
}

}  // namespace mp::app
