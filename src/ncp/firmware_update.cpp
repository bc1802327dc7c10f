#include "ncp/firmware_update.h"

#include <algorithm>
#include <thread>

#include "common/log.h"
#include "common/supervisor.h"
#include "common/termination.h"
#include "ncp/vocabulary.h"

namespace mp::ncp {
namespace {

constexpr std::uint8_t kDfuSuccessEvent[] = {0xAA, 0x01, 0x80, 0x08, 0x00};
constexpr std::uint8_t kBootloaderStart = 0x06;
constexpr std::uint8_t kDfuStart = 0x07;

Frame socRequest(std::uint8_t code) { return Frame{0x20, code, {}, 0}; }

// Both firmware files, checked before anything that changes the chip: the
// version text (a chip that reached here by its own status never had it
// read during discovery, and a text the chip can never report would send it
// to its bootloader at every start) and the whole image. A bad file ends the
// process here.
std::vector<std::uint8_t> checkedFirmware(const std::string& dir) {
    (void)getBundledFwVersion(dir);
    return readFileBin(dir);
}

}  // namespace

Err FirmwareUpdater::startBootloader() {
    (void)checkedFirmware(options_.firmwareDir);  // a chip sent to its bootloader needs an image that can be sent
    return socBtlStart();
}

Err FirmwareUpdater::socBtlStart() {
    auto [resp, err] = link_.sendSync(socRequest(kBootloaderStart), 3);
    if (err) return err;
    return resp.validateResponse(1);
}

Result<PortLease> FirmwareUpdater::socDfuStart() {
    // The chip turns into an XMODEM receiver right behind its answer, so the
    // reader stops there and lends the port with whatever followed the
    // answer (the receiver's first 'C' may come in the same read).
    auto [lent, err] = link_.sendSyncAndLend(socRequest(kDfuStart), 10);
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
        std::this_thread::sleep_for(options_.settlePause);
        lease.end();
        log::ncp().debug("FINISH uploadXmodem");
        supervisor::status("Co-processor firmware updated");
        reports_.sendMessage(reports::SocMessage, std::string("FW_UPDATED"), 0, 0);
        return {};
    }
    lease.end();
    return result;
}

// The wait for the chip's result event. One poller on the calling thread
// reads the lent port with reads bounded by the time left, so there is a
// single contender: when the time is up nobody is left reading the port and
// no late value can reach a later wait. A complete frame at the head of the
// buffer that is not the success event is dropped and scanning goes on.
Err FirmwareUpdater::waitDfuResult(PortLease& port, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()); };
    std::uint8_t chunk[100];
    Bytes buf;
    for (;;) {
        if (left().count() <= 0) return statusError(status::Timeout);
        std::this_thread::sleep_for(std::min(options_.dfuPollPause, left()));
        if (left().count() <= 0) return statusError(status::Timeout);
        auto rd = port.read(chunk, sizeof chunk, left());
        if (rd.status == ReadStatus::TimedOut) return statusError(status::Timeout);
        if (rd.status == ReadStatus::Woken) continue;
        if (rd.status != ReadStatus::Data) return error(" Error reading port");
        buf.insert(buf.end(), chunk, chunk + rd.n);

        bool found = false;
        for (;;) {
            auto sof = std::find(buf.begin(), buf.end(), kSof);
            buf.erase(buf.begin(), sof);
            if (buf.size() < 5 || buf.size() < static_cast<std::size_t>(buf[1]) + 5) {
                log::ncp().debug("Partial frame received, awaiting more data");
                break;
            }
            if (std::equal(std::begin(kDfuSuccessEvent), std::end(kDfuSuccessEvent), buf.begin())) {
                found = true;
                break;
            }
            buf.erase(buf.begin(), buf.begin() + buf[1] + 5);  // another frame: drop it, look further
        }
        if (found) break;
    }
    log::ncp().debug("Dfu Result Success Evt");
    if (port.send(Frame{0x40, 0x08, {0x00}, 0})) return error("Error sending response");
    log::ncp().debug("Dfu Result Response sent");
    return {};
}

}  // namespace mp::ncp
