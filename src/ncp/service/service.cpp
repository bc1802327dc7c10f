// Start-up and shutdown of the NCP service.
#include "ncp/service/service.h"

#include <optional>
#include <string>

#include "common/log.h"
#include "common/supervisor.h"
#include "ncp/link/vocabulary.h"

namespace mp::ncp {
namespace {

bool forServiceWorker(JobKind kind) { return kind == JobKind::NwkReport || kind == JobKind::DeviceReport; }

}  // namespace

Service::Service(ServiceOptions options, std::unique_ptr<Port> opened)
    : options_(std::move(options)), opened_(std::move(opened)) {}

Service::~Service() {
    // In the agent the process ends without this; tests and tools end their
    // services here: the NCP worker after its job, then the reader.
    if (ncpWorker_) ncpWorker_->stop();
}

Err Service::open() {
    log::ncp().info("Acquiring serial device", {log::f("device", options_.device)});
    if (opened_) {
        parts_ = std::make_unique<ServiceParts>(std::move(opened_), options_);
    } else {
        auto [parts, openErr] = ServiceParts::open(options_);
        if (openErr) return openErr;
        parts_ = std::move(parts);
    }
    ncpWorker_ = std::make_unique<NcpWorker>(parts_->ncpQueue, parts_->firmware, parts_->network);
    serviceWorker_ = std::make_unique<ServiceWorker>(parts_->serviceQueue, parts_->reports);
    return {};
}

JobCompletion Service::queue(Job job) {
    JobCompletion completion = JobCompletion::attach(job);
    if (!parts_) {
        job.copies.reset();  // the job is dropped here, and so has ended
        return completion;
    }
    if (forServiceWorker(job.kind))
        parts_->serviceQueue.push(std::move(job));
    else
        parts_->ncpQueue.push(std::move(job));
    return completion;
}

Err Service::Init() {
    if (auto err = open()) return err;

    Err first = parts_->soc.socDiscovery();
    std::optional<JobCompletion> firmwareJob;
    if (first) {
        if (!options_.firmwareJobs) return first;
        if (first.is(status::NoImageAvailable)) {
            log::ncp().info("Setting task to flash NCP");
            firmwareJob = queue(Job{nullptr, JobKind::SocFlash, 0, 0, 0});
        } else if (first.is(status::InvalidImage)) {
            log::ncp().info("Setting task to start booloader");
            firmwareJob = queue(Job{nullptr, JobKind::SocBootloader, 0, 0, 0});
        } else {
            return first;
        }
    }
    ncpWorker_->start();
    serviceWorker_->start();
    if (!first) return {};
    log::ncp().info("socDiscovery failed. Will retry in 90 seconds");
    const auto waitSeconds = std::chrono::ceil<std::chrono::seconds>(options_.retryWait).count();
    supervisor::status("Waiting " + std::to_string(waitSeconds) + " s before discovering the co-processor again");
    if (!waitBeforeRetry()) return first;
    // The second discovery never cuts into the firmware job: while it runs
    // the chip is in its bootloader and the port is lent. The job is bounded
    // by its own time limits, or ends the process.
    if (!firmwareJob->ended()) {
        log::ncp().info("Firmware job still running, discovery waits for it");
        firmwareJob->wait();
    }
    supervisor::status("Discovering the co-processor again");
    return parts_->soc.socDiscovery();
}

bool Service::waitBeforeRetry() {
    std::unique_lock lock(mutex_);
    return !options_.clock->waitFor(lock, cv_, options_.retryWait, [&] { return stopping_; });
}

void Service::Stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (ncpWorker_) ncpWorker_->stop();
    log::ncp().info("Releasing serial device");
    if (parts_) {
        if (auto err = parts_->port->close())
            log::ncp().warn("Could not close serial port", {log::f("error", err.text())});
        parts_->link.joinReader();
    }
}

}  // namespace mp::ncp
