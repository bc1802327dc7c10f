#include "ncp/firmware/firmware_update.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "common/log.h"
#include "common/supervisor.h"
#include "common/termination.h"
#include "ncp/link/frame_reader.h"
#include "ncp/link/vocabulary.h"

namespace mp::ncp {
namespace {

// Both firmware files, checked before anything that changes the chip: the
// version text (a chip that reached here by its own status never had it
// read during discovery, and a text the chip can never report would send it
// to its bootloader at every start) and the whole image. A bad file ends the
// process here.
std::vector<std::uint8_t> checkedFirmware(const std::string& dir) {
    (void)getBundledFwVersion(dir);
    return readFileBin(dir);
}

// At the deadline of the result wait, wakes the read in progress (or the next
// one): the wait ends on time even while the chip stays silent. Disarmed when
// the wait ends, so a late timer cannot touch the port any more.
class DeadlineWake {
public:
    DeadlineWake(TimerService& timers, Port& port, Clock::time_point deadline)
        : timers_(timers), target_(std::make_shared<Target>(port)) {
        id_ = timers_.scheduleAt(deadline, [target = target_] { target->wake(); });
    }
    ~DeadlineWake() {
        (void)timers_.cancel(id_);
        target_->disarm();
    }
    DeadlineWake(const DeadlineWake&) = delete;
    DeadlineWake& operator=(const DeadlineWake&) = delete;

private:
    struct Target {
        explicit Target(Port& p) : port(&p) {}
        void wake() {
            std::lock_guard lock(mutex);
            if (port) port->wake();
        }
        void disarm() {
            std::lock_guard lock(mutex);
            port = nullptr;
        }
        std::mutex mutex;
        Port* port;  // guarded by mutex
    };
    TimerService& timers_;
    std::shared_ptr<Target> target_;
    TimerService::Id id_ = 0;
};

// AA 01 80 08 00: the chip's successful result event. Its checksum byte must
// have arrived but is not verified, so a frame that came with a checksum
// error counts too.
bool isDfuSuccess(const Frame& frame) {
    return frame.Group == kind::Event && frame.signature() == sig::SocDfuResult && frame.Data == Bytes{0x00};
}

// Cuts the frames the reader holds until the success event; the others are
// dropped.
bool foundDfuSuccess(FrameReader& reader) {
    while (auto next = reader.next())
        if (isDfuSuccess(next->value)) return true;
    return false;
}

}  // namespace

Err FirmwareUpdater::startBootloader() {
    (void)checkedFirmware(options_.firmwareDir);  // a chip sent to its bootloader needs an image that can be sent
    return socBtlStart();
}

Err FirmwareUpdater::socBtlStart() {
    auto [resp, err] = link_.sendSync(Frame::request(sig::SocBootloaderStart), 3);
    if (err) return err;
    return resp.validateResponse(1);
}

Result<PortLease> FirmwareUpdater::socDfuStart() {
    // The chip turns into an XMODEM receiver right behind its answer, so the
    // reader stops there and lends the port with whatever followed the
    // answer (the receiver's first 'C' may come in the same read).
    auto [lent, err] = link_.sendSyncAndLend(Frame::request(sig::SocDfuStart), 10);
    if (err) return {{}, err};
    if (auto bad = lent.response.validateResponse(1)) return {{}, bad};  // the lease ends here
    return {std::move(lent.lease), {}};
}

Err FirmwareUpdater::flashNcp() {
    // Read and checked completely before the chip is told to take it; a
    // missing or bad image ends the process here.
    std::vector<std::uint8_t> image = checkedFirmware(options_.firmwareDir);
    // From the DFU start until the update has ended, a stop request (SIGTERM,
    // SIGINT, SIGHUP, SIGQUIT) would leave the chip in its bootloader: it is
    // held. A failed update is logged first, with the hold still in place, so
    // its fatal line and status 1 are what the supervisor sees; only a
    // successful update lets a held stop end the process by its signal.
    termination::Hold hold("firmware update");
    if (auto err = uploadXmodem(std::move(image)))
        log::ncp().fatal("Upload xmodem start process failed", {log::f("error", err.text())});
    hold.end();
    return {};
}

Err FirmwareUpdater::uploadXmodem(std::vector<std::uint8_t> image) {
    reports_.sendMessage(reports::SocMessage, std::string("FW_UPDATING"), 0, 0);
    auto [lease, err] = socDfuStart();
    if (err) log::ncp().fatal("failed sending dfu start", {log::f("error", err.text())});

    log::ncp().info("x-modem starting..");
    XmodemOptions xmodem = options_.xmodem;
    if (!xmodem.onProgress) xmodem.onProgress = supervisor::UploadStatus();
    Bytes afterEot;  // the result event may come in the same read as the EOT's answer
    if (auto upload = startProcessUpdate(lease, std::move(image), xmodem, &afterEot))
        log::ncp().fatal("failed uploading ncp", {log::f("device", lease.device()), log::f("error", upload.text())});
    lease.putBack(afterEot);
    log::ncp().debug("wait Dfu Result...");
    supervisor::status("Waiting for the co-processor's update result");
    Err result = waitDfuResult(lease, options_.dfuResultTimeout);
    if (!result) {
        link_.timers().clock().sleepFor(options_.settlePause);
        lease.end();
        log::ncp().debug("FINISH uploadXmodem");
        supervisor::status("Co-processor firmware updated");
        reports_.sendMessage(reports::SocMessage, std::string("FW_UPDATED"), 0, 0);
        return {};
    }
    lease.end();
    return result;
}

// The wait for the chip's result event, on the link's clock. One poller on
// the calling thread pauses, then reads the lent port, so there is a single
// contender: when the time is up (the deadline wakes a read in progress)
// nobody is left reading the port and no late value can reach a later wait.
// The port's bytes are cut into frames as the link cuts them; a complete
// frame that is not the success event is dropped and the next one examined.
Err FirmwareUpdater::waitDfuResult(PortLease& port, std::chrono::milliseconds timeout) {
    TimerService& timers = link_.timers();
    Clock& clock = timers.clock();
    const auto deadline = clock.now() + timeout;
    auto left = [&] { return deadline - clock.now(); };
    DeadlineWake wake(timers, port, deadline);
    std::uint8_t chunk[100];
    FrameReader reader;
    for (;;) {
        if (left() <= Clock::duration::zero()) return statusError(status::Timeout);
        clock.sleepFor(std::min<Clock::duration>(options_.dfuPollPause, left()));
        if (left() <= Clock::duration::zero()) return statusError(status::Timeout);
        auto rd = port.read(chunk, sizeof chunk);
        if (rd.status == ReadStatus::Woken || rd.status == ReadStatus::TimedOut) continue;
        if (rd.status != ReadStatus::Data) return error(" Error reading port");
        reader.append(chunk, rd.n);
        if (foundDfuSuccess(reader)) break;
        log::ncp().debug("Partial frame received, awaiting more data");
    }
    log::ncp().debug("Dfu Result Success Evt");
    if (port.send(Frame::of(kind::Answer, sig::SocDfuResult, {0x00}))) return error("Error sending response");
    log::ncp().debug("Dfu Result Response sent");
    return {};
}

}  // namespace mp::ncp
