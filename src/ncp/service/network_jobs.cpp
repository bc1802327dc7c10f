// The NCP worker's network and device jobs: discovery, interview of new and
// re-activated devices with retries, and removal of devices that left.
#include "ncp/service/network_jobs.h"
#include "common/log.h"
#include "ncp/service/device.h"

namespace mp::ncp {
namespace {

// "device.new" and "device.leave" before any network discovery: there is no
// registry to work on, so the job is dropped with a line that says so.
bool haveNetwork(const std::shared_ptr<Network>& nwk, const Job& job) {
    if (nwk) return true;
    log::ncp().warn("No network discovered yet, job dropped", {log::f("job", jobName(job.kind))});
    return false;
}

}  // namespace

void NetworkJobs::handle(Job& job) {
    if (job.kind == JobKind::NwkDiscovery) {
        if (auto err = nwkDiscovery())
            log::ncp().fatal("Could not perform network discovery", {log::f("error", err.text())});
        return;
    }
    auto current = info_.network();
    if (job.kind == JobKind::DeviceLeave) {
        if (!haveNetwork(current, job)) return;
        current->remove(job.udid);
        log::ncp().info("Device removed", {log::f("address", static_cast<unsigned>(job.udid))});
        reports_.sendMessage(reports::DeviceLeave, {}, job.udid, 0);
        return;
    }
    if (job.kind == JobKind::DeviceNew && haveNetwork(current, job)) deviceNew(job, current);
}

// Device records are never changed in place: a change is made on a copy and
// the copy replaces the record in the registry, whole.
void NetworkJobs::deviceNew(Job& job, const std::shared_ptr<Network>& current) {
    const std::uint16_t address = job.udid & 0x7FFF;
    const bool active = (job.udid & 0x8000) == 0;
    const auto addressField = log::f("address", static_cast<unsigned>(address));
    log::ncp().debug("Device parameters", {addressField, log::f("active", active)});
    // New devices go into the job's network; in this system that is the
    // current one, which a job without a network falls back to.
    auto home = job.nwk ? job.nwk : current;

    if (auto dev = current->find(address)) {
        log::ncp().debug("Device instance found", {addressField});
        if (!active) {
            if (dev->active) {
                Device inactive = *dev;
                inactive.active = false;
                current->store(address, std::make_shared<const Device>(std::move(inactive)));
            }
        } else if (!dev->active) {
            Device again = *dev;
            Err err = again.getDeviceInfo(link_);
            // What a failed interview gathered stays with the record, which
            // stays inactive.
            current->store(address, std::make_shared<const Device>(std::move(again)));
            if (err) {
                (void)queue_.retrieJob(job);
                return;
            }
            log::ncp().info("Device re-discovery complete", {addressField});
            reports_.sendMessage(reports::DeviceReport, home->find(address), address, 0);
        }
        return;
    }

    auto [made, err] = newDevice(link_, address, active);
    if (err) {
        (void)queue_.retrieJob(job);
        return;
    }
    home->store(address, std::make_shared<const Device>(std::move(made)));
    if (active) {
        log::ncp().info("Device discovery complete", {addressField});
        reports_.sendMessage(reports::DeviceReport, home->find(address), address, 0);
    }
    log::ncp().info("Device instance created", {addressField});
}

}  // namespace mp::ncp
