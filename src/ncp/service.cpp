// Start-up and shutdown of the NCP service.
#include "ncp/service.h"

#include <thread>

#include "common/log.h"
#include "ncp/vocabulary.h"

namespace mp::ncp {

Service::Service(ServiceOptions options)
    : options_(std::move(options)), ncpQueue_(options_.queueCapacity), serviceQueue_(options_.queueCapacity) {}

Service::~Service() {
    // In the agent the process ends without this; tests end their services here.
    cancelled_.store(true);
    stopWorkers_.store(true);
    ncpQueue_.wake();
    serviceQueue_.wake();
    if (ncpWorker_.joinable()) ncpWorker_.join();
    if (svcWorker_.joinable()) svcWorker_.join();
    link_.reset();  // closes the port and joins the reader
    port_.reset();
}

Err Service::openPort() {
    log::ncp().info("Acquiring serial device", {log::f("device", options_.device)});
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
    link_->startReader();
}

Err Service::Init() {
    if (auto err = openPort()) return err;

    Err first = socDiscovery();
    if (first) {
        if (first.text() == statusName(status::NoImageAvailable)) {
            log::ncp().info("Setting task to flash NCP");
            ncpQueue_.push(Job{nullptr, jobs::SocFlash, 0, 0, 0});
        } else if (first.text() == statusName(status::InvalidImage)) {
            log::ncp().info("Setting task to start booloader");
            ncpQueue_.push(Job{nullptr, jobs::SocBootloader, 0, 0, 0});
        } else {
            return first;
        }
    }
    startWorkers();
    if (!first) return {};
    log::ncp().info("socDiscovery failed. Will retry in 90 seconds");
    std::this_thread::sleep_for(options_.retryWait);
    return socDiscovery();
}

void Service::startWorkers() {
    if (ncpWorker_.joinable()) return;  // started once
    {
        std::lock_guard lock(stateMutex_);
        ++running_;
    }
    ncpWorker_ = std::thread([this] { workerNcp(); });
    svcWorker_ = std::thread([this] { serviceWorker(); });
}

void Service::Stop() {
    cancelled_.store(true);
    ncpQueue_.wake();
    {
        std::unique_lock lock(stateMutex_);
        stateCv_.wait(lock, [&] { return running_ == 0; });
    }
    if (ncpWorker_.joinable()) ncpWorker_.join();
    log::ncp().info("Releasing serial device");
    if (port_) {
        if (auto err = port_->close()) log::ncp().warn("Could not close serial port", {log::f("error", err.text())});
    }
    if (link_) link_->joinReader();
}

}  // namespace mp::ncp
