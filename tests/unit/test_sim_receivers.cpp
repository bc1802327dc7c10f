// The simulated XMODEM receivers, each kind with the numbers its seeds draw,
// seen from the host's end of the simulated line: when the 'C's come, how
// each block is answered and when, and how a transfer of a small image ends.
#include "sim/receivers.h"

#include <fcntl.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "chip/crc16.h"
#include "ncp/firmware/xmodem.h"
#include "ncp/link/frame.h"
#include "ncp/link/vocabulary.h"
#include "sim/descriptors.h"

namespace mp::sim {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
// The XMODEM control bytes the receiver sends or takes, named once so the assertions below compare
// against them.
constexpr std::uint8_t kC = ncp::kXmodemCrcRequest, kAck = ncp::kXmodemAck, kNak = ncp::kXmodemNak,
                       kCan = ncp::kXmodemCan, kEot = ncp::kXmodemEot;
// The image is four blocks long; paceReceiver is told this count, and the transfer loop below
// stops once this many blocks are acknowledged.
constexpr std::size_t kBlocks = 4;
const std::string kDevice = "/dev/ttyUSB0";

// Builds a 133-byte XMODEM-CRC block: SOH, sequence number, its complement, 128 payload bytes, and
// the CRC high byte first. For index 0 the sequence is 1, the complement 254, and every payload
// byte is 0x30.
Bytes block(std::size_t index) {
    const auto seq = static_cast<std::uint8_t>(index + 1);
    Bytes b = {ncp::kXmodemSoh, seq, static_cast<std::uint8_t>(255 - seq)};
    Bytes payload(128, static_cast<std::uint8_t>(0x30 + index));
    b.insert(b.end(), payload.begin(), payload.end());
    const std::uint16_t crc = chip::crc16Xmodem(payload.data(), payload.size());
    b.push_back(static_cast<std::uint8_t>(crc >> 8));
    b.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    return b;
}

// The host's end: a raw 115200 line, bytes read with their moments.
struct Host {
    // The receiver's numbers are drawn from the world's seeded random source into chip and faults
    // before the device is added with them, so the same seed always paces the same receiver.
    Host(ReceiverKind kind, std::uint64_t seed) : world(clock, seed), sys(world, "") {
        paceReceiver(kind, kBlocks, world.random, chip, faults);
        sys.addSerialDevice(kDevice, chip, faults);
        fd = sys.open(kDevice.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios t{};
        sys.tcgetattr(fd, &t);
        ::cfmakeraw(&t);
        ::cfsetispeed(&t, B115200);
        ::cfsetospeed(&t, B115200);
        sys.tcsetattr(fd, TCSANOW, &t);
    }
    loop::Duration now() const { return clock.elapsed(); }
    void write(const Bytes& b) { ASSERT_EQ(sys.write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    // The next byte within `bound`, and the moment it became readable.
    std::optional<std::pair<std::uint8_t, loop::Duration>> next(loop::Duration bound) {
        // Every byte of one read is stamped with the same moment, the time the poll woke. A poll
        // that times out or fails gives nullopt, even if the bound has not passed.
        const loop::TimePoint end = clock.now() + bound;
        while (pending.empty()) {
            pollfd p{fd, POLLIN, 0};
            if (sys.poll(&p, 1, end) <= 0) return std::nullopt;
            std::uint8_t buf[64];
            const ssize_t n = sys.read(fd, buf, sizeof buf);
            for (ssize_t i = 0; i < n; ++i) pending.push_back({buf[i], now()});
        }
        auto b = pending.front();
        pending.erase(pending.begin());
        return b;
    }
    // The next byte that is not a 'C'.
    std::optional<std::pair<std::uint8_t, loop::Duration>> answer(loop::Duration bound) {
        // The receiver may keep sending 'C's during the transfer, so they are skipped to reach the
        // answer to a block or to EOT.
        for (;;) {
            auto b = next(bound);
            if (!b || b->first != kC) return b;
        }
    }

    loop::VirtualClock clock;
    World world;
    SimDescriptors sys;
    chip::ChipOptions chip;
    chip::FaultOptions faults;
    int fd = -1;
    std::vector<std::pair<std::uint8_t, loop::Duration>> pending;
};

TEST(SimReceivers, EachKindIsPacedAsDrawn) {
    // dfuStart is the request's 5 bytes on the line, answer its 6-byte reply, and blockTime a
    // whole block from block(). At 115200 baud each byte takes 10 bits, about 86.8 µs.
    const loop::Duration dfuStart = SerialDevice::lineTime(5), answer = SerialDevice::lineTime(6),
                         one = SerialDevice::lineTime(1), blockTime = SerialDevice::lineTime(133);
    std::set<std::string> shown;  // every way a receiver ends, shown by some seed
    for (ReceiverKind kind : kReceiverKinds) {
        for (std::uint64_t seed = 1; seed <= 8; ++seed) {
            SCOPED_TRACE(receiverName(kind) + " seed " + std::to_string(seed));
            Host h(kind, seed);
            h.write(ncp::Frame::request(ncp::sig::SocDfuStart).toBytes());
            Bytes dfuAnswer;
            // Each byte is dereferenced without a check, so this relies on the whole reply coming
            // within a second per byte.
            for (int i = 0; i < 6; ++i) dfuAnswer.push_back(h.next(1s)->first);
            ASSERT_EQ(dfuAnswer, ncp::Frame::request(ncp::sig::SocDfuStart, {0x00}).toBytes());

            // The 'C's: the first when the kind says (behind the answer on the
            // line), the next one an interval after the chip sent the first.
            const auto firstC = h.next(30s);
            if (h.faults.noC) {
                EXPECT_FALSE(firstC) << "a receiver that never asks";
                shown.insert("never asks");
                continue;
            }
            ASSERT_TRUE(firstC);
            EXPECT_EQ(firstC->first, kC);
            // A 'C' sent with the DFU answer follows its 6 bytes directly: 7 bytes after the
            // request. Otherwise the chip waits for firstCDelay or for its answer to leave,
            // whichever is later. With firstCDelay 0, that is 5 + 6 + 1 byte times.
            const loop::Duration expectedFirst =
                h.chip.cWithDfuAnswer ? dfuStart + SerialDevice::lineTime(7)
                                      : dfuStart + std::max<loop::Duration>(h.chip.firstCDelay, answer) + one;
            EXPECT_EQ(firstC->second, expectedFirst);
            const auto secondC = h.next(30s);
            ASSERT_TRUE(secondC);
            // The second 'C' is timed from when the chip sent the first, firstCDelay after the
            // request, not from when the first became readable.
            EXPECT_EQ(secondC->second, dfuStart + h.chip.firstCDelay + h.chip.cInterval + one);

            // The blocks, sent as a sender does: again after a refusal, the
            // tenth refusal or a cancel ends it.
            std::size_t index = 0, refusals = 0, naks = 0;
            std::optional<std::size_t> cancelledAt, silentAt;
            // A refusal resends the same block, because index only moves on an ACK.
            while (index < kBlocks && refusals < 10) {
                const loop::Duration sent = h.now();
                h.write(block(index));
                const auto got = h.answer(5s);
                if (!got) {
                    silentAt = index;
                    break;
                }
                // Each answer, ACK, NAK or CAN, takes the block's line time, then the drawn
                // slowAck, then one byte's line time.
                EXPECT_EQ(got->second - sent, blockTime + h.faults.slowAck + one) << "block " << index;
                if (got->first == kAck) {
                    ++index;
                    continue;
                }
                ++refusals;
                if (got->first == kCan) {
                    cancelledAt = index;
                    break;
                }
                EXPECT_EQ(got->first, kNak);
                ++naks;
            }
            EXPECT_EQ(cancelledAt, h.faults.cancelAt);
            const bool silentAfter = h.faults.silentAfterBlocks.has_value();
            EXPECT_EQ(silentAt, h.faults.silentAfterBlocks);
            if (cancelledAt) shown.insert("cancels");
            if (silentAt) shown.insert("falls silent");
            if (h.faults.refuseAlways) {
                EXPECT_EQ(refusals, 10u);
                shown.insert("refuses for good");
                continue;
            }
            // The count of NAKs matches the count of entries in refuseBlocks.
            EXPECT_EQ(naks, h.faults.refuseBlocks.size());
            // A cancelled or silent transfer never reaches EOT.
            if (cancelledAt || silentAfter) continue;
            h.write({kEot});
            const auto eot = h.answer(2s);
            if (h.faults.silentEot) {
                EXPECT_FALSE(eot);
                shown.insert("silent at the end");
            } else {
                ASSERT_TRUE(eot);
                EXPECT_EQ(eot->first, kAck);
                shown.insert(naks > 0 ? "takes it after refusals" : "takes it");
            }
        }
    }
    // Each of the seven endings must be produced by at least one kind and seed among those tried.
    EXPECT_EQ(shown, (std::set<std::string>{"never asks", "cancels", "falls silent", "refuses for good",
                                            "silent at the end", "takes it after refusals", "takes it"}));
}

}  // namespace
}  // namespace mp::sim
