// Start-up and shutdown of the NCP service.
#include "ncp/service.h"

#include <thread>

#include "common/log.h"
#include "common/supervisor.h"
#include "ncp/vocabulary.h"

namespace mp::ncp {

Service::Service(ServiceOptions options)
    : options_(std::move(options)),
      ncpQueue_(options_.queueCapacity),
      serviceQueue_(options_.queueCapacity),
      serviceWorker_(serviceQueue_, reports_) {}

Service::~Service() {
    // In the agent the process ends without this; tests and tools end their
    // services here: the NCP worker after its job, then the reader.
    if (ncpWorker_) ncpWorker_->stop();
}

Err Service::openPort() {
    log::ncp().info("Acquiring serial device", {log::f("device", options_.device)});
    if (opened_) {
        attachPort(std::move(opened_));
        return {};
    }
    auto [port, openErr] = SerialPort::open(options_.device);
    if (openErr) return openErr;
    attachPort(std::unique_ptr<Port>(port));
    return {};
}

void Service::attachPort(std::unique_ptr<Port> port) {
    port_ = std::move(port);
    info_.setSoc(nullptr);
    info_.setNetwork(nullptr);
    link_ = std::make_unique<Link>(*port_, options_.link);
    soc_ = std::make_unique<SocDiscovery>(*link_, info_, options_.firmwareDir);
    firmware_ = std::make_unique<FirmwareUpdater>(
        *link_, reports_,
        FirmwareUpdateOptions{options_.firmwareDir, options_.dfuResultTimeout, options_.dfuPollPause,
                              options_.settlePause, options_.xmodem});
    network_ = std::make_unique<NetworkJobs>(*link_, info_, ncpQueue_, reports_);
    ncpWorker_ = std::make_unique<NcpWorker>(ncpQueue_, *firmware_, *network_);
    link_->startReader();
}

void Service::startWorkers() {
    ncpWorker_->start();
    serviceWorker_.start();
}

Err Service::Init() {
    if (auto err = openPort()) return err;

    Err first = soc_->socDiscovery();
    if (first) {
        if (first.text() == statusName(status::NoImageAvailable)) {
            log::ncp().info("Setting task to flash NCP");
            ncpWorker_->queueFirmwareJob(Job{nullptr, jobs::SocFlash, 0, 0, 0});
        } else if (first.text() == statusName(status::InvalidImage)) {
            log::ncp().info("Setting task to start booloader");
            ncpWorker_->queueFirmwareJob(Job{nullptr, jobs::SocBootloader, 0, 0, 0});
        } else {
            return first;
        }
    }
    startWorkers();
    if (!first) return {};
    log::ncp().info("socDiscovery failed. Will retry in 90 seconds");
    const auto waitSeconds = std::chrono::ceil<std::chrono::seconds>(options_.retryWait).count();
    supervisor::status("Waiting " + std::to_string(waitSeconds) + " s before discovering the co-processor again");
    std::this_thread::sleep_for(options_.retryWait);
    // The second discovery never cuts into the firmware job: while it runs
    // the chip is in its bootloader and the port is lent. The job is bounded
    // by its own time limits, or ends the process.
    if (ncpWorker_->firmwareJobPending()) {
        log::ncp().info("Firmware job still running, discovery waits for it");
        ncpWorker_->waitFirmwareJobs();
    }
    supervisor::status("Discovering the co-processor again");
    return soc_->socDiscovery();
}

void Service::Stop() {
    if (ncpWorker_) ncpWorker_->stop();
    log::ncp().info("Releasing serial device");
    if (port_) {
        if (auto err = port_->close()) log::ncp().warn("Could not close serial port", {log::f("error", err.text())});
    }
    if (link_) link_->joinReader();
}

}  // namespace mp::ncp
