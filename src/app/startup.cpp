#include "app/startup.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "adapter/messaging_service.h"
#include "app/options.h"
#include "common/log.h"
#include "common/process_end.h"
#include "common/supervisor.h"
#include "common/termination.h"
#include "ncp/link/serial_port.h"
#include "ncp/service/service.h"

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
    // The supervisor (systemd) hears of every stage and of how the run ends.
    supervisor::reportEnding();
    // Nothing leaves silently: before the process ends, with status 0 below
    // or after a fatal line on any thread, the broker gets at most 2 s to
    // acknowledge what is still in the outbox (the STARTING report), and
    // each publication it never acknowledged is named in an error line. On
    // the fatal path this runs before the fatal line is written, so the
    // fatal line stays the process's last line. The exit status stays what
    // the start-up decided.
    log::setBeforeFatal([] { adapter::ReportUndelivered(); });

    // One agent per chip: the device is opened, and so locked for this
    // process, before the bus connection, without a word on the line or in
    // the log. A device that another program holds ends the run here, before
    // a second client "zigbee" could make the broker drop the first one's
    // connection. Any other failure waits for its place after the bus
    // connection, where the device is opened again (it may have appeared
    // meanwhile) and the failure logged.
    auto [early, earlyErr] = ncp::SerialPort::open(parsed.options.device);
    if (ncp::isPortBusy(earlyErr))
        log::startup().fatal("Could not acquire NCP hardware.", {log::f("error", earlyErr.text())});
    ncp::ServiceOptions ncpOptions;
    ncpOptions.device = parsed.options.device;
    // Both services live until the process ends; neither is stopped on any path.
    auto* ncpService = new ncp::Service(ncpOptions, std::unique_ptr<ncp::Port>(earlyErr ? nullptr : early));

    supervisor::status("Connecting to the message bus");
    if (auto err = adapter::Init())
        log::startup().fatal("Could not establish ZAVO connection", {log::f("error", err.text())});
    adapter::SendAdapterStateReport("STARTING");
    supervisor::status("Discovering the co-processor");
    if (auto err = ncpService->Init())
        log::startup().fatal("Could not acquire NCP hardware.", {log::f("error", err.text())});
    // From here on stop requests no longer end the process by themselves:
    // it is about to exit with its own status.
    termination::ignoreFromNow();
    supervisor::status("Zigbee adapter acquired");
    adapter::ReportUndelivered();
    log::startup().info("Zigbee adapter initialization successful");
    process_end::exitNow(0);
}

}  // namespace mp::app
