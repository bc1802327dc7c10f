#include "ncp/firmware/xmodem.h"

#include <sys/prctl.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "common/log.h"

namespace mp::ncp {
namespace {

using std::chrono::milliseconds;

constexpr std::size_t kReadChunk = 100;

constexpr std::array<std::uint16_t, 256> makeCrcTable() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        table[i] = crc;
    }
    return table;
}
constexpr auto kCrcTable = makeCrcTable();

// A progress record carries its step, so that the journal gets plain lines
// instead (log::progress).
struct Step {
    std::size_t step, last;
};

void toConsole(const XmodemOptions& options, std::string_view text, std::optional<Step> step = std::nullopt) {
    if (options.console) {
        options.console(text);
        return;
    }
    // A log line never lands inside a progress record.
    if (step) {
        log::progress(text, step->step, step->last);
    } else {
        log::progress(text);
    }
}

std::string boundText(milliseconds bound) {
    if (bound.count() % 1000 == 0) return std::to_string(bound.count() / 1000) + " s";
    return std::to_string(bound.count()) + " ms";
}

// One read of the upload: waits at most `bound` for at least one byte.
// A wake-up carries no data, so the read is made again within what is left
// of the bound. No bytes without an error means the device went away. A read
// that times out returns no bytes and no error; the caller decides.
Result<std::size_t> readAnswer(Clock& clock, Port& port, std::uint8_t* buf, milliseconds bound) {
    const auto deadline = clock.now() + bound;
    milliseconds left = bound;
    for (;;) {
        ReadOutcome r = port.read(buf, kReadChunk, left);
        switch (r.status) {
            case ReadStatus::Data:
                if (r.n > 0) return {r.n, {}};
                return {0, error("Serial port closed")};
            case ReadStatus::Woken:
                left = std::chrono::ceil<milliseconds>(deadline - clock.now());
                if (left < milliseconds::zero()) left = milliseconds::zero();
                continue;
            case ReadStatus::TimedOut:
                return {0, {}};
            case ReadStatus::Eof:
                return {0, error("Serial port closed")};
            case ReadStatus::Closed:
                return {0, r.err ? r.err : error(kPortClosedText)};
            case ReadStatus::Failed:
                return {0, r.err ? r.err : error("Serial port error")};
        }
        return {0, error("Serial port error")};
    }
}

// The answer to the first block. Until the receiver has answered a block it
// may still repeat its 'C' (it sent one while the block was on its way):
// those are requests, not answers, and taking one as the answer would shift
// every later answer by one block. They are skipped; the first other byte is
// the answer. Returns no answer when the bound ran out; `sawC` tells whether
// only 'C's came meanwhile (the receiver did not get the block and asks again).
Result<std::optional<std::uint8_t>> firstAnswer(Clock& clock, Port& port, std::uint8_t* buf, milliseconds bound,
                                                bool& sawC) {
    const auto deadline = clock.now() + bound;
    sawC = false;
    for (;;) {
        auto left = std::chrono::ceil<milliseconds>(deadline - clock.now());
        if (left <= milliseconds::zero()) return {};
        auto r = readAnswer(clock, port, buf, left);
        if (r.err) return {std::nullopt, r.err};
        if (r.value == 0) return {};
        const std::uint8_t* begin = buf;
        const std::uint8_t* end = buf + r.value;
        const std::uint8_t* answer = std::find_if(begin, end, [](std::uint8_t b) { return b != kXmodemCrcRequest; });
        if (answer != end) return {std::optional<std::uint8_t>(*answer), {}};
        sawC = true;
    }
}

}  // namespace

std::string hex2Str(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
        out += ' ';
    }
    return out;
}

std::chrono::milliseconds uploadDeadlineFor(std::size_t blocks, milliseconds blockPause) {
    // In microseconds: a block is 133 bytes of 10 bits at 115200 bit/s.
    const std::uint64_t lineUs = static_cast<std::uint64_t>(blocks) * kXmodemBlockSize * 10 * 1'000'000 / 115200;
    const std::uint64_t pauseUs =
        static_cast<std::uint64_t>(blocks) * static_cast<std::uint64_t>(blockPause.count()) * 1000;
    const std::uint64_t totalUs = 2 * (lineUs + pauseUs) + 60'000'000;
    return milliseconds(static_cast<milliseconds::rep>((totalUs + 999'999) / 1'000'000 * 1000));
}

std::uint16_t crc16xmodem(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0;
    for (std::uint8_t b : bytes) crc = static_cast<std::uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ b) & 0xFF]);
    return crc;
}

std::string Dataframe::String() const {
    char head[64];
    std::snprintf(head, sizeof head, "soh: %2x, seq: %4x, crc: %4x", static_cast<unsigned>(soh),
                  static_cast<unsigned>(seq), static_cast<unsigned>(crc));
    return std::string(head) + "\npayload: [" + hex2Str(payload) + "]\n" + "\nframe: [" + hex2Str(frame) + "]\n";
}

XmodemBlocks calculateFrames(std::vector<std::uint8_t> image) {
    XmodemBlocks blocks;
    blocks.padded = std::move(image);
    if (std::size_t rest = blocks.padded.size() % kXmodemPayloadSize; rest != 0)
        blocks.padded.resize(blocks.padded.size() + kXmodemPayloadSize - rest, 0x00);

    const std::size_t count = blocks.padded.size() / kXmodemPayloadSize;
    blocks.frames.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        Dataframe& df = blocks.frames[i];
        df.soh = kXmodemSoh;
        df.seq = static_cast<std::uint8_t>((i + 1) % 256);
        df.cSeq = static_cast<std::uint8_t>(255 - df.seq);
        df.payload = std::span<const std::uint8_t>(blocks.padded).subspan(i * kXmodemPayloadSize, kXmodemPayloadSize);
        df.crc = crc16xmodem(df.payload);
        df.frame[0] = df.soh;
        df.frame[1] = df.seq;
        df.frame[2] = df.cSeq;
        std::copy(df.payload.begin(), df.payload.end(), df.frame.begin() + 3);
        df.frame[3 + kXmodemPayloadSize] = static_cast<std::uint8_t>(df.crc >> 8);
        df.frame[4 + kXmodemPayloadSize] = static_cast<std::uint8_t>(df.crc & 0xFF);
    }
    return blocks;
}

namespace {

// The pause before each block is a sleep of 10 ms; the kernel may let it run
// over by its timer slack (50 us by default) on top of the wake-up latency,
// and over 2000 blocks that adds up. The upload asks for a slack of 1 us on
// its own thread while it runs.
class FineTimerSlack {
public:
    FineTimerSlack() : previous_(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)) {
        (void)::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    }
    ~FineTimerSlack() {
        if (previous_ > 0) (void)::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(previous_), 0, 0, 0);
    }
    FineTimerSlack(const FineTimerSlack&) = delete;
    FineTimerSlack& operator=(const FineTimerSlack&) = delete;

private:
    int previous_;
};

}  // namespace

Err sendBin(Port& port, std::span<const Dataframe> blocks, const XmodemOptions& options, Bytes* afterEot) {
    const auto& log = log::ncp();
    FineTimerSlack slack;
    Clock& clock = options.clock ? *options.clock : Clock::steady();
    std::uint8_t buf[kReadChunk];

    // The deadline of the whole upload: every read is cut to what is left of
    // it, and a read cut short that way ends the upload with the deadline.
    const milliseconds allowed = options.uploadDeadline > milliseconds::zero()
                                     ? options.uploadDeadline
                                     : uploadDeadlineFor(blocks.size(), options.blockPause);
    const auto deadline = clock.now() + allowed;
    // A read's bound cut to what is left; `cut` marks a read that the
    // deadline, not its own bound, ends.
    struct Wait {
        milliseconds bound;
        bool cut;
    };
    auto within = [&](milliseconds bound) {
        auto left = std::chrono::ceil<milliseconds>(deadline - clock.now());
        if (left < bound) return Wait{std::max(left, milliseconds::zero()), true};
        return Wait{bound, false};
    };
    auto expired = [&] { return clock.now() >= deadline; };
    std::size_t j = 0;
    auto deadlineError = [&] {
        return error("upload deadline of " + boundText(allowed) + " ran out at block " + std::to_string(j) + " of " +
                     std::to_string(blocks.size()));
    };

    // Waiting for the receiver: only a read that begins with 'C' counts. A
    // read that times out is one of the reads too, so a silent receiver ends
    // the wait after startReads bounded reads.
    bool ready = false;
    for (int attempt = 0; attempt < options.startReads && !ready; ++attempt) {
        const Wait wait = within(options.startReadBound);
        auto r = readAnswer(clock, port, buf, wait.bound);
        if (r.err) return r.err;
        if (r.value == 0 && wait.cut) return deadlineError();
        if (r.value > 0 && buf[0] == kXmodemCrcRequest) {
            log.debug("Reading: c");
            ready = true;
        }
    }
    if (!ready) {
        log.debug("Cant find: 0x43-'C'");
        return {};
    }

    // The blocks. Refusals are counted over the whole transfer.
    log.info("Uploading bin...");
    if (options.onProgress) options.onProgress(0, blocks.size());
    int k = 0;
    bool answered = false;  // the receiver has answered a block
    while (j < blocks.size() && k < options.maxRefusals) {
        if (expired()) return deadlineError();
        toConsole(options, "\r" + std::to_string(j) + " - " + std::to_string(blocks.size() - 1) + " Sending frame..",
                  Step{j, blocks.size() - 1});
        if (options.blockPause > milliseconds::zero()) clock.sleepFor(options.blockPause);

        const auto& frame = blocks[j].frame;
        auto w = port.write(frame.data(), frame.size());
        if (w.err || w.value < frame.size()) log.fatal("Failed to write buffer to serial port");

        std::optional<std::uint8_t> answer;
        bool onlyC = false;
        const Wait wait = within(options.blockAnswerBound);
        if (!answered) {
            auto a = firstAnswer(clock, port, buf, wait.bound, onlyC);
            if (a.err) return a.err;
            answer = a.value;
        } else {
            auto r = readAnswer(clock, port, buf, wait.bound);
            if (r.err) return r.err;
            if (r.value > 0) answer = buf[0];
        }
        if (!answer && wait.cut) return deadlineError();
        if (!answer && !onlyC)
            return error("no answer to block " + std::to_string(j) + " from the bootloader within " +
                         boundText(options.blockAnswerBound));
        // A receiver that only kept asking with 'C' did not get the block:
        // that counts as a refusal and the block goes again.
        if (answer) answered = true;
        if (answer == kXmodemAck) {
            ++j;
            if (options.onProgress) options.onProgress(j, blocks.size());
            continue;
        }
        ++k;
        toConsole(options, "packet sent failed:  " + std::to_string(k) + "\n");
        if (answer == kXmodemCan) {
            toConsole(options, "PROCCESS CANCEL BY NPC\n");
            return {};
        }
    }
    if (k >= options.maxRefusals) return error("failure to send the binary");

    // The end of the transfer, after the same pause as a block: a receiver
    // may purge its input right after its last ACK (lrzsz's rx does), and an
    // EOT sent at once could be lost in that purge.
    if (options.blockPause > milliseconds::zero()) clock.sleepFor(options.blockPause);
    if (expired()) return deadlineError();
    log.debug("Sending EOT");
    const std::uint8_t eot = kXmodemEot;
    auto w = port.write(&eot, 1);
    if (w.err) return w.err;
    if (w.value < 1) return error("short write");

    const Wait wait = within(options.eotAnswerBound);
    auto r = readAnswer(clock, port, buf, wait.bound);
    if (r.err) return r.err;
    if (r.value == 0 && wait.cut) return deadlineError();
    if (r.value == 0) return error("no answer to EOT from the bootloader within " + boundText(options.eotAnswerBound));
    if (buf[0] == kXmodemAck) {
        log.info("received Ack.. bin correctly uploaded!");
        if (afterEot) afterEot->assign(buf + 1, buf + r.value);
        return {};
    }
    char text[64];
    std::snprintf(text, sizeof text, "\nNCP not finished the upload, ERROR{0x%02x}", static_cast<unsigned>(buf[0]));
    return error(text);
}

Err startProcessUpdate(Port& port, std::vector<std::uint8_t> image, const XmodemOptions& options, Bytes* afterEot) {
    XmodemBlocks blocks = calculateFrames(std::move(image));
    return sendBin(port, blocks.frames, options, afterEot);
}

}  // namespace mp::ncp
