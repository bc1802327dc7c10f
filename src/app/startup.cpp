#include "app/startup.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adapter/messaging_service.h"
#include "app/options.h"
#include "common/fatal.h"
#include "common/log.h"
#include "common/process_end.h"
#include "common/supervisor.h"
#include "common/termination.h"
#include "common/wall_time.h"
#include "loop/loop.h"
#include "loop/off_thread.h"
#include "ncp/link/serial_port.h"
#include "ncp/service/service.h"

namespace mp::app {
namespace {

// The process ends with a fatal line: the error's own when it carries one
// (made where the failure happened), else `message` with the error.
[[noreturn]] void endWithFatal(const Err& err, const char* message) {
    if (const FatalLine* line = err.fatalLine()) line->write();
    log::startup().fatal(message, {log::f("error", err.text())});
}

// The start-up sequence; gives the exit status once the adapter is acquired
// (every failure ends the process with its fatal line before that).
loop::Task<int> startUp(loop::Loop& loop, Options options, Settings settings) {
    // One agent per chip: the device is opened, and so locked for this
    // process, before the bus connection, without a word on the line or in
    // the log. A device that another program holds ends the run here, before
    // a second client "zigbee" could make the broker drop the first one's
    // connection. Any other failure waits for its place after the bus
    // connection, where the device is opened again (it may have appeared
    // meanwhile) and the failure logged.
    auto [early, earlyErr] = ncp::SerialPort::open(options.device);
    if (ncp::isPortBusy(earlyErr)) endWithFatal(earlyErr, "Could not acquire NCP hardware.");
    settings.ncp.device = options.device;
    // Both services live until the process ends; neither is stopped on any path.
    auto* ncpService = new ncp::Service(settings.ncp, std::unique_ptr<ncp::Port>(earlyErr ? nullptr : early));
    auto* commands = new adapter::CommandHandOver(loop);
    auto* messaging = new adapter::MessagingService(loop, *commands, settings.messaging);

    supervisor::status("Connecting to the message bus");
    const Err connected = co_await messaging->Init();
    if (connected) endWithFatal(connected, "Could not establish ZAVO connection");
    const Err reported = co_await messaging->SendAdapterStateReport("STARTING");
    if (reported) endWithFatal(reported, "Couldn't sent ZAVO state report event");
    supervisor::status("Discovering the co-processor");
    // The NCP service's Init still blocks: it runs on a thread of its own
    // while the loop goes on (the bus connection, stop requests).
    const Err acquired =
        co_await loop::offThread(loop, std::function<Err()>([ncpService] { return ncpService->Init(); }));
    // Nothing leaves silently: before the process ends, with status 0 below
    // or with the fatal line, the broker gets at most its bound (2 s) to
    // acknowledge what is still in the outbox (the STARTING report), and each
    // publication it never acknowledged is named in an error line, so the
    // fatal line stays the process's last line. The exit status stays what
    // the start-up decided. (A fatal line written on an NCP thread meanwhile
    // ends the process without it: the outbox lives on the loop.)
    if (acquired) {
        co_await messaging->ReportUndelivered();
        endWithFatal(acquired, "Could not acquire NCP hardware.");
    }
    // From here on stop requests no longer end the process by themselves:
    // it is about to exit with its own status.
    termination::ignoreFromNow();
    supervisor::status("Zigbee adapter acquired");
    co_await messaging->ReportUndelivered();
    log::startup().info("Zigbee adapter initialization successful");
    co_return 0;
}

}  // namespace

int run(int argc, char** argv, loop::Clock& clock, loop::Descriptors& descriptors, const Settings& settings) {
    // Before anything else, and before any thread: stop requests wait for
    // the loop, which holds them while a firmware update changes the chip.
    const sigset_t stops = termination::blockStopSignals();
    std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = parseOptions(argc > 0 ? argv[0] : "meshprobe", args);
    if (parsed.exitCode >= 0) {
        std::fputs(parsed.message.c_str(), stderr);
        return parsed.exitCode;
    }
    // Log lines and envelopes carry the wall time of the loop's clock.
    wall_time::use(&clock);
    log::SetupLog(parsed.options.verbose ? "debug" : "info");
    // The supervisor (systemd) hears of every stage and of how the run ends.
    supervisor::reportEnding();

    loop::Loop loop(clock, descriptors);
    if (settings.chooser) loop.setChooser(settings.chooser);
    loop.detach(termination::watch(loop, stops));
    const int status = loop.run(startUp(loop, parsed.options, settings));
    // At once: no service is stopped, every other task is cut off where it is.
    process_end::exitNow(status);
}

}  // namespace mp::app
