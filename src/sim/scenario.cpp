/*
 * Draws one case's whole setup from the seeded generator. That setup covers the command line, the
 * device, the firmware files, the chip and its receiver, the broker's faults and restarts,
 * commands, stop signals and notification. Every choice is drawn in a fixed order from one Random.
 * Because of that, adding, removing or reordering a draw changes the case that every later draw
 * yields for every seed. describe renders the setup as one line for reports. receiverWorks
 * predicts from the same fields whether an upload to the chip can succeed within its deadline.
 */
#include "sim/scenario.h"

#include <signal.h>

#include <chrono>
#include <cstdio>

#include "ncp/firmware/xmodem.h"
#include "sim/serial_device.h"

namespace mp::sim {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

milliseconds ms(Random& r, std::uint64_t lo, std::uint64_t hi) {
    return milliseconds(static_cast<milliseconds::rep>(r.between(lo, hi)));
}

// Picks an index by weights.
std::size_t pick(Random& r, std::initializer_list<unsigned> weights) {
    unsigned total = 0;
    for (unsigned w : weights) total += w;
    std::uint64_t x = r.below(total);
    std::size_t i = 0;
    for (unsigned w : weights) {
        if (x < w) return i;
        x -= w;
        ++i;
    }
    return 0;
}

// Bytes of the image gblImage writes for `program` bytes (tags of 4 KiB).
std::size_t imageSize(std::size_t program, std::size_t padding) {
    // Rounds up to whole 4096-byte tags. For example, a 5000-byte program gives 2 tags and 16 + 36
    // + 24 + 5000 + 12 = 5088 bytes with no padding.
    const std::size_t tags = (program + 4095) / 4096;
    return 16 + 36 + tags * 12 + program + 12 + padding;
}

// For example, 1500 ms prints as "1.500s".
std::string seconds(loop::Duration d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3fs", std::chrono::duration<double>(d).count());
    return buf;
}

std::string signalName(int s) {
    switch (s) {
        case SIGTERM:
            return "TERM";
        case SIGINT:
            return "INT";
        case SIGHUP:
            return "HUP";
        case SIGQUIT:
            return "QUIT";
        default:
            return std::to_string(s);
    }
}

// Exactly one of nine session faults, equally likely. Then, one time in four, the session's writes
// are also split.
SessionPlan faultyPlan(Random& r) {
    SessionPlan p;
    switch (r.below(9)) {
        case 0:
            p.connackCode = static_cast<std::uint8_t>(r.between(1, 5));
            break;
        case 1:
            p.connackCode.reset();
            break;
        case 2:
            p.connackDelay = ms(r, 100, 40000);
            break;
        case 3:
            p.dropAfter = ms(r, 0, 5000);
            p.reset = r.chance(1, 2);
            break;
        case 4:
            p.stallAfter = ms(r, 0, 3000);
            break;
        case 5:
            p.subackDelay = ms(r, 100, 20000);
            break;
        case 6:
            p.refuseSubscriptions = true;
            break;
        case 7:
            p.withheldPubacks = {0};
            break;
        default:
            p.answerPings = false;
            break;
    }
    if (r.chance(1, 4)) {
        p.split = r.between(1, 3);
        p.splitGap = ms(r, 0, 20);
    }
    return p;
}

}  // namespace

bool Scenario::receiverWorks() const {
    // Any of these chip settings or faults stops the upload from completing, whatever the timing.
    if (chip.dfuStatus != 0 || chip.dfuResult != 0 || faults.noDfuResult || faults.eotAnswer != 0x06 || faults.silent ||
        faults.noC || faults.silentAfterBlocks || faults.silentEot || faults.cancelAt || faults.refuseAlways)
        return false;
    // Within the upload's own deadline, answers and all.
    const std::size_t blocks = (imageSize(firmware.program, firmware.padding) + 127) / 128;
    // Each block costs a 10 ms allowance, plus two line times of a 133-byte frame (128 data bytes
    // with XMODEM-CRC framing), plus the drawn flash delay.
    const loop::Duration perBlock = 10ms + 2 * SerialDevice::lineTime(133) + faults.slowAck;
    // The estimate adds the first 'C' delay and 10 s of slack, and charges one more block per
    // block refused once. For example, 5088 bytes make (5088 + 127) / 128 = 40 blocks.
    const loop::Duration upload = chip.firstCDelay + 10s + blocks * perBlock + faults.refuseBlocks.size() * perBlock;
    return upload < ncp::uploadDeadlineFor(blocks);
}

std::string Scenario::describe() const {
    std::string out = "seed " + std::to_string(seed) + ":";
    out += " args=";
    for (const auto& a : args) out += a + " ";
    static const char* const kDevice[] = {"present", "missing", "locked by another program",
                                          "in exclusive mode of another program"};
    // These name tables are indexed by enum value, so their order must follow the enum
    // declarations.
    out += "| device " + std::string(kDevice[static_cast<int>(device)]);
    if (rawBefore) out += " (left raw at 57600)";
    static const char* const kChip[] = {"current", "no-image", "invalid-image", "other-version", "silent", "faulty"};
    out += " | chip " + std::string(kChip[static_cast<int>(chipKind)]) + " fw " + chip.fw.text();
    if (chipKind == Chip::NoImage) out += " receiver " + receiverName(receiver);
    if (faults.noise) out += " noise";
    if (faults.split) out += " split";
    if (faults.delay.count()) out += " delay " + std::to_string(faults.delay.count()) + "ms";
    if (faults.silentReset) out += " silent-reset";
    if (chip.resetStatus) out += " reset-status";
    if (chip.btlStatus) out += " btl-status";
    if (chip.dfuStatus) out += " dfu-status";
    if (chip.dfuResult) out += " dfu-result";
    if (faults.noDfuResult) out += " no-dfu-result";
    if (faults.eotAnswer != 0x06) out += " eot-nak";
    if (chip.versionLength != 8) out += " version-length " + std::to_string(chip.versionLength);
    static const char* const kImage[] = {"good", "damaged", "missing", "huge", "fifo", "directory", "unreadable"};
    out += " | image " + std::string(kImage[static_cast<int>(firmware.image)]);
    if (firmware.image == ImageFile::Damaged) out += " (" + damageName(firmware.damage) + ")";
    out += " " + std::to_string(firmware.program) + "B";
    static const char* const kVersion[] = {"matching", "other", "malformed", "missing",
                                           "empty",    "fifo",  "directory", "unreadable"};
    out += " version " + std::string(kVersion[static_cast<int>(firmware.version)]);
    out += " | broker";
    if (brokerDownAtStart) out += " down until " + seconds(brokerUpAt);
    for (std::size_t i = 0; i < plans.size(); ++i) out += " #" + std::to_string(i + 1) + "-faulty";
    for (const auto& r : restarts) out += " restart@" + seconds(r.at) + "+" + seconds(r.down);
    if (!commands.empty()) out += " commands " + std::to_string(commands.size());
    if (!signals.empty()) {
        out += " | signals";
        for (const auto& s : signals) out += " " + signalName(s.signo) + "@" + seconds(s.at);
    }
    if (notify) out += supervisorReads ? " | notify" : " | notify (not read)";
    return out;
}

// Each block of draws below uses r in the order written. Weighted picks list their weights in the
// order of the enum they are cast to.
Scenario drawScenario(std::uint64_t seed, Random& r) {
    Scenario s;
    s.seed = seed;

    // The command line.
    if (r.chance(3, 100)) {
        static const std::vector<std::vector<std::string>> kBad = {{"-x"}, {"-d"}, {"-v=maybe"}, {"--help"}};
        s.args = kBad[r.below(kBad.size())];
        s.badCommandLine = true;
    } else {
        s.args = {"-d", s.devicePath};
        if (r.chance(1, 2)) s.args.push_back("-v");
    }

    // The device and its line.
    s.device = static_cast<Scenario::Device>(pick(r, {92, 4, 2, 2}));
    s.rawBefore = r.chance(1, 5);

    // The firmware files.
    s.firmware.program = r.chance(1, 50) ? r.between(64 * 1024, 512 * 1024) : r.between(64, 16 * 1024);
    s.firmware.padding = r.chance(1, 4) ? r.between(1, 300) : 0;
    s.firmware.image = static_cast<ImageFile>(pick(r, {85, 8, 2, 1, 1, 1, 2}));
    // Drawn even when the image is not damaged, so the number of draws does not depend on the
    // image kind.
    s.firmware.damage = kImageDamages[r.below(std::size(kImageDamages))];
    // The zero weight means the version file is never a FIFO.
    s.firmware.version = static_cast<VersionFile>(pick(r, {90, 3, 3, 1, 1, 0, 1, 1}));
    s.firmware.versionText = s.shippedVersion;

    // The chip.
    s.chipKind = static_cast<Scenario::Chip>(pick(r, {50, 25, 8, 7, 5, 5}));
    switch (s.chipKind) {
        case Scenario::Chip::Current:
            break;
        case Scenario::Chip::NoImage:
            s.chip.status = 0x98;
            break;
        case Scenario::Chip::InvalidImage:
            s.chip.status = 0x96;
            break;
        case Scenario::Chip::OtherVersion:
            s.chip.fw = {1, 2, 4};
            break;
        case Scenario::Chip::Silent:
            s.faults.silent = true;
            break;
        case Scenario::Chip::Faulty:
            switch (r.below(5)) {
                case 0:
                    s.faults.silentReset = true;
                    break;
                case 1:
                    s.chip.resetStatus = 0x01;
                    break;
                case 2:
                    s.chip.versionLength = 7;
                    break;
                case 3:
                    s.chip.status = 0x96;
                    s.chip.btlStatus = 0x01;
                    break;
                default:
                    s.chip.status = 0x98;
                    s.chip.dfuStatus = 0x01;
                    break;
            }
            break;
    }
    if (r.chance(1, 10)) s.faults.noise = true;
    if (r.chance(1, 10)) s.faults.split = true;
    if (r.chance(1, 10)) s.faults.delay = ms(r, 1, 3500);
    // A receiver is drawn for any chip left with status 0x98, which includes the faulty chip whose
    // DFU start fails. Its block count comes from the same image size that receiverWorks uses.
    if (s.chip.status == 0x98) {
        s.receiver = static_cast<ReceiverKind>(pick(r, {25, 20, 15, 15, 5, 10, 10}));
        const std::size_t blocks = (imageSize(s.firmware.program, s.firmware.padding) + 127) / 128;
        paceReceiver(s.receiver, blocks, r, s.chip, s.faults);
        // 88 times in 100 the update completes normally. Otherwise one of four endings is chosen,
        // each equally likely.
        switch (pick(r, {88, 3, 3, 3, 3})) {
            case 1:
                s.chip.dfuResult = 0x96;
                break;
            case 2:
                s.faults.noDfuResult = true;
                break;
            case 3:
                s.faults.eotAnswer = 0x15;
                break;
            case 4:
                s.chip.updateVersion = chip::FirmwareVersion{1, 2, 9};
                break;
            default:
                break;
        }
    }

    // The bus.
    if (r.chance(1, 10)) {
        s.brokerDownAtStart = true;
        s.brokerUpAt = ms(r, 100, 300000);
    }
    if (r.chance(1, 10))
        for (std::uint64_t i = 0, n = r.between(1, 3); i < n; ++i) s.plans.push_back(faultyPlan(r));
    if (r.chance(1, 10)) s.restarts.push_back({ms(r, 0, 150000), ms(r, 100, 20000), r.chance(1, 2)});
    if (r.chance(1, 5)) {
        for (std::uint64_t i = 0, n = r.between(1, 3); i < n; ++i) {
            Scenario::CommandAt c;
            c.at = ms(r, 0, 150000);
            c.topic = kAdapterCommands;
            char uid[40];
            // The low 48 bits of one draw fill the last 12 hex digits, so the 36-character id fits
            // in the 40-byte buffer.
            std::snprintf(uid, sizeof uid, "00000000-0000-4000-8000-%012llx",
                          static_cast<unsigned long long>(r.next() & 0xFFFFFFFFFFFFull));
            c.uid = uid;
            c.payload = R"({"type":"cmd.state.get","serv":"zigbee","val_t":"null","ver":"1","uid":")" + c.uid + "\"}";
            s.commands.push_back(std::move(c));
        }
    }

    // Stops.
    static const int kStops[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
    // Half of them in the first 40 s, where an update mostly runs.
    const std::size_t stops = pick(r, {80, 13, 7});
    for (std::size_t i = 0; i < stops; ++i)
        s.signals.push_back({r.chance(1, 2) ? ms(r, 0, 40000) : ms(r, 0, 200000), kStops[r.below(4)]});
    if (s.signals.size() == 2 && s.signals[1].at < s.signals[0].at) std::swap(s.signals[0], s.signals[1]);

    // Whether the agent is asked to notify a supervisor, and, nine times in ten, whether the
    // supervisor reads the notifications.
    s.notify = r.chance(1, 2);
    s.supervisorReads = r.chance(9, 10);
    return s;
}

}  // namespace mp::sim
