/*
 * Simulates the chip's XMODEM-CRC receiver. start resets a transfer, tick sends the periodic 'C'
 * and drops half-received blocks, and deadline tells the caller when tick is next due. feed
 * assembles host bytes into blocks; onBlock checks each 133-byte block and onEot closes the
 * transfer. Every reply goes through answer, which first moves the work time on by the slow-ack
 * fault. Accepted payloads collect in image_, which is written at each EOT and checked once an EOT
 * is acknowledged.
 */
#include "chip/bootloader.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "chip/crc16.h"
#include "ncp/firmware/xmodem.h"

namespace mp::chip {
namespace {
constexpr std::uint8_t kSoh = mp::ncp::kXmodemSoh;
constexpr std::uint8_t kEot = mp::ncp::kXmodemEot;
constexpr std::uint8_t kAck = mp::ncp::kXmodemAck;
constexpr std::uint8_t kNak = mp::ncp::kXmodemNak;
constexpr std::uint8_t kCan = mp::ncp::kXmodemCan;
constexpr std::uint8_t kCrcRequest = mp::ncp::kXmodemCrcRequest;
constexpr std::size_t kBlockSize = mp::ncp::kXmodemBlockSize;
constexpr std::size_t kPayload = mp::ncp::kXmodemPayloadSize;
}  // namespace

Bootloader::Bootloader(const ChipOptions& chip, const FaultOptions& faults, Wire& wire, Trace& trace, WorkTime& time)
    : chip_(chip), faults_(faults), wire_(wire), trace_(trace), time_(time) {}

void Bootloader::writeImage() {
    if (chip_.imageOut.empty()) return;
    // Written beside the target and renamed, so a reader sees all or nothing.
    const std::string tmp = chip_.imageOut + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    bool ok = f != nullptr;
    if (f) {
        ok = std::fwrite(image_.data(), 1, image_.size(), f) == image_.size();
        // fclose runs even after a short write, and the rename happens only when both the write
        // and the close succeeded; any failure is only traced.
        ok = (std::fclose(f) == 0) && ok;
    }
    if (ok) ok = std::rename(tmp.c_str(), chip_.imageOut.c_str()) == 0;
    if (!ok) trace_.event("image-out-failed");
}

void Bootloader::start(bool cAlreadySent) {
    // Every per-transfer field is reset, so a second update in the same run starts at block 1 with
    // an empty image.
    active_ = true;
    outcome_ = Outcome::Running;
    refusal_.clear();
    firstBlockSeen_ = false;
    ready_ = faults_.noC;  // one that never asks still listens
    block_.clear();
    accepted_ = 0;
    refusedOnce_.clear();
    image_.clear();
    trace_.event("dfu-mode");
    if (cAlreadySent) {
        ready_ = true;
        trace_.event("c-sent");
        nextC_ = time_.at() + chip_.cInterval;
        return;
    }
    // The first 'C' goes out at once, as from a bootloader that is ready, or
    // as late as the options say.
    nextC_ = time_.at() + chip_.firstCDelay;
    // With a zero firstCDelay the 'C' falls due now, and tick sends it at once; otherwise deadline
    // reports nextC_.
    tick();
}

// The image a host sends is the file padded with 0x00 to whole blocks.
std::string Bootloader::checkImage() const {
    if (image_.empty()) return "empty";
    if (chip_.expectImage.empty()) return {};
    std::ifstream in(chip_.expectImage, std::ios::binary);
    if (!in) return "expected image unreadable";
    std::vector<std::uint8_t> want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Pads the expected file the way a host pads its last block: a 300-byte file leaves 300 % 128
    // = 44 over and becomes 384 bytes.
    if (want.size() % kPayload != 0) want.resize(want.size() + kPayload - want.size() % kPayload, 0x00);
    if (image_.size() < want.size()) return "truncated";
    if (image_ != want) return "differs";
    return {};
}

bool Bootloader::silenced() const { return faults_.silentAfterBlocks && accepted_ >= *faults_.silentAfterBlocks; }

void Bootloader::answer(std::uint8_t byte) {
    time_.pause(faults_.slowAck);
    wire_.sendRaw({byte});
}

std::size_t Bootloader::feed(const std::uint8_t* data, std::size_t len) {
    if (!ready_) {
        // Not listening yet: what a host sends before the first 'C' is lost,
        // as on a bootloader that has not set up its receiver.
        trace_.event("ignored " + std::to_string(len) + " before the first C");
        return len;
    }
    std::size_t garbage = 0;
    std::size_t i = 0;
    // The loop stops as soon as active_ drops, and the byte that ended the transfer is counted:
    // for an acknowledged EOT followed by two bytes, feed returns 1.
    for (; i < len && active_; ++i) {
        const std::uint8_t b = data[i];
        if (!block_.empty()) {
            block_.push_back(b);
            lastByte_ = time_.at();
            if (block_.size() == kBlockSize) onBlock();
            continue;
        }
        if (b == kSoh) {
            firstBlockSeen_ = true;
            block_.push_back(b);
            lastByte_ = time_.at();
        } else if (b == kEot) {
            onEot();
        } else {
            ++garbage;  // line noise or frames meant for the application: ignored
        }
    }
    if (garbage) trace_.event("ignored " + std::to_string(garbage));
    return i;
}

void Bootloader::onBlock() {
    std::vector<std::uint8_t> blk;
    blk.swap(block_);
    const std::uint8_t seq = blk[1];
    const std::uint8_t cseq = blk[2];
    const std::string name = "block " + std::to_string(accepted_);
    // A silenced receiver drops the block without any answer, leaving the host to time out.
    if (silenced()) {
        trace_.event(name + " silent");
        return;
    }
    if (static_cast<unsigned>(seq) + cseq != 255) {
        trace_.event(name + " nak complement");
        answer(kNak);
        return;
    }
    const std::uint16_t crc = static_cast<std::uint16_t>((blk[131] << 8) | blk[132]);
    if (crc16Xmodem(blk.data() + 3, kPayload) != crc) {
        trace_.event(name + " nak crc");
        answer(kNak);
        return;
    }
    // Block numbers start at 1 and wrap at 256: after 255 accepted blocks, the next one must carry
    // 0.
    const auto expected = static_cast<std::uint8_t>((accepted_ + 1) & 0xFF);
    if (seq != expected) {
        // A block that carries the last accepted number is a repeat: it is ACKed but not stored.
        // The accepted_ > 0 check keeps a block 0 that arrives before any acceptance from counting
        // as a repeat.
        if (accepted_ > 0 && seq == static_cast<std::uint8_t>(accepted_ & 0xFF)) {
            // The sender missed our ACK and repeats the previous block.
            trace_.event("block " + std::to_string(accepted_ - 1) + " duplicate");
            answer(kAck);
        } else {
            trace_.event(name + " nak sequence " + hexByte(seq));
            answer(kNak);
        }
        return;
    }
    const std::size_t index = accepted_;
    if (faults_.cancelAt && *faults_.cancelAt == index) {
        trace_.event(name + " can");
        answer(kCan);
        active_ = false;
        outcome_ = Outcome::Cancelled;
        trace_.event("cancelled");
        return;
    }
    if (faults_.refuseAlways && *faults_.refuseAlways == index) {
        trace_.event(name + " nak refused");
        answer(kNak);
        return;
    }
    // insert succeeds only the first time, so each listed index is NAKed once and accepted when it
    // is sent again, while refuseAlways NAKs its index every time.
    if (faults_.refuseBlocks.count(index) && refusedOnce_.insert(index).second) {
        trace_.event(name + " nak refused");
        answer(kNak);
        return;
    }
    // Only the 128 payload bytes are kept, padding included, which is why checkImage pads the
    // expected file.
    image_.insert(image_.end(), blk.begin() + 3, blk.begin() + 3 + kPayload);
    ++accepted_;
    trace_.event(name + " ack");
    answer(kAck);
}

void Bootloader::onEot() {
    trace_.event("eot");
    writeImage();
    if (silenced() || faults_.silentEot) {
        trace_.event("eot silent");
        return;
    }
    const std::uint8_t reply = faults_.eotAnswer;
    trace_.event("eot-answer " + hexByte(reply));
    answer(reply);
    // Only an ACK ends the transfer. Any other reply keeps the receiver active, so the host may
    // send EOT again, and each EOT rewrites the image file.
    if (reply == kAck) {
        active_ = false;
        outcome_ = Outcome::Complete;
        trace_.event("image " + std::to_string(image_.size()));
        refusal_ = checkImage();
        if (!refusal_.empty()) trace_.event("image-refused " + refusal_);
    }
}

void Bootloader::tick() {
    if (!active_) return;
    const loop::TimePoint now = time_.at();
    if (!block_.empty() && now - lastByte_ >= chip_.blockTimeout) {
        // The rest of a block never came: refuse it so the sender repeats it.
        block_.clear();
        trace_.event("block " + std::to_string(accepted_) + " nak timeout");
        if (!silenced()) answer(kNak);
    }
    if (!firstBlockSeen_ && !faults_.noC && now >= nextC_) {
        ready_ = true;
        wire_.sendRaw({kCrcRequest});
        trace_.event("c-sent");
        nextC_ = now + chip_.cInterval;
    }
}

std::optional<loop::TimePoint> Bootloader::deadline() const {
    if (!active_) return std::nullopt;
    std::optional<loop::TimePoint> d;
    if (!block_.empty()) d = lastByte_ + chip_.blockTimeout;
    // Picks the earlier of the block timeout and the next 'C'; there is none when nothing is due,
    // as with noC and no block under way.
    if (!firstBlockSeen_ && !faults_.noC && (!d || nextC_ < *d)) d = nextC_;
    return d;
}

}  // namespace mp::chip
