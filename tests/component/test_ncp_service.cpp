// The NCP service against the emulated chip over a pseudo-terminal:
// discovery outcomes, the firmware update, the workers and Init/Stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include "common/clock.h"
#include "ncp/link/vocabulary.h"
#include "ncp/service/job_completion.h"
#include "ncp/service/job_progress.h"
#include "ncp/service/ncp_queue.h"
#include "ncp/service/ncp_worker.h"
#include "ncp/service/service.h"
#include "support/captured_log.h"
#include "support/emulator.h"
#include "support/firmware_dir.h"
#include "support/gbl_writer.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using mp::ncp::Job;
using mp::ncp::JobKind;
using mp::ncp::NcpWorker;
using mp::ncp::Service;
using mp::ncp::ServiceOptions;
using mp::ncp::ServiceParts;
using mp::test::CapturedLog;
using mp::test::Emulator;
using mp::test::FirmwareDir;
using mp::test::makeTempDir;

namespace {

// Shortened waits: one protocol second is 40 ms, so a 10 s ping time-out is 0.4 s.
ServiceOptions fastOptions(const std::string& device, const std::string& fwDir) {
    ServiceOptions o;
    o.device = device;
    o.firmwareDir = fwDir;
    o.link.second = 40ms;
    o.retryWait = 1500ms;
    o.dfuResultTimeout = 1s;
    o.dfuPollPause = 20ms;
    o.settlePause = 50ms;
    o.xmodem.startReadBound = 500ms;
    o.xmodem.blockAnswerBound = 500ms;
    o.xmodem.eotAnswerBound = 500ms;
    o.xmodem.console = [](std::string_view) {};
    return o;
}

std::vector<std::string> emuArgs(std::vector<std::string> extra) {
    extra.insert(extra.end(), {"--c-interval-ms", "50"});
    return extra;
}

struct DiscoveryCase {
    const char* name;
    std::vector<std::string> emu;
    std::string versionFile;
    std::string expected;  // empty: success
    std::string warning;   // the warning line expected, if any
    std::string fwVer = "1.2.3";
};

class Discovery : public testing::TestWithParam<DiscoveryCase> {};

TEST_P(Discovery, Outcome) {
    const auto& c = GetParam();
    Emulator emu(emuArgs(c.emu));
    ASSERT_TRUE(emu.ok()) << emu.error();
    FirmwareDir fw(mp::test::syntheticGbl(16), c.versionFile);
    CapturedLog log;
    auto [parts, openErr] = ServiceParts::open(fastOptions(emu.path(), fw.path()));
    ASSERT_FALSE(openErr);
    auto err = parts->soc.socDiscovery();
    EXPECT_EQ(err.text(), c.expected);
    EXPECT_EQ(bool(err), !c.expected.empty());
    if (!c.warning.empty())
        EXPECT_EQ(log.matching({"WARN", c.warning, "error=" + c.expected}).size(), 1u);
    else
        EXPECT_EQ(log.count("WARN"), 0u);
    if (c.expected.empty()) {
        EXPECT_EQ(log.matching({"System on Chip version", "fw_ver=" + c.fwVer, "stack_ver=6.7"}).size(), 1u);
        EXPECT_EQ(parts->info.soc()->state, 0);  // reset answered
    }
}

INSTANTIATE_TEST_SUITE_P(
    Chip, Discovery,
    testing::Values(
        DiscoveryCase{"healthy", {}, "1.2.3\n", "", ""},
        DiscoveryCase{"versionFileWithCrLfAndBlanks", {}, "\n  1.2.3 \r\n\n", "", ""},
        DiscoveryCase{"noImage", {"--status", "0x98"}, "1.2.3", "NO_IMAGE_AVAILABLE", "Failed to ping new SoC"},
        DiscoveryCase{"invalidImage", {"--status", "0x96"}, "1.2.3", "INVALID_IMAGE", "Failed to ping new SoC"},
        DiscoveryCase{
            "versionMismatch", {"--fw-version", "1.2.4"}, "1.2.3", "INVALID_IMAGE", "Failed to obtain SoC information"},
        DiscoveryCase{"shortVersionAnswer",
                      {"--version-length", "7"},
                      "1.2.3",
                      "MALFORMED_COMMAND",
                      "Failed to obtain SoC information"},
        DiscoveryCase{"longVersionAnswer", {"--version-length", "12"}, "1.2.3", "", ""},
        DiscoveryCase{"twoDigitVersion", {"--fw-version", "10.0.0"}, "10.0.0", "", "", "10.0.0"},
        DiscoveryCase{"silentChip", {"--silent"}, "1.2.3", "TIMEOUT", "Failed to ping new SoC"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(DiscoveryFatal, UnansweredResetEndsTheProcess) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            Emulator emu(emuArgs({"--silent-reset"}));
            FirmwareDir fw(mp::test::syntheticGbl(16));
            auto parts = ServiceParts::open(fastOptions(emu.path(), fw.path())).value;
            (void)parts->soc.socDiscovery();
        },
        testing::ExitedWithCode(1), "Failed to reset SoC");
}

TEST(Init, HealthyChipNeedsNoWaitAndStartsBothWorkers) {
    Emulator emu(emuArgs({}));
    FirmwareDir fw(mp::test::syntheticGbl(16));
    CapturedLog log;
    Service svc(fastOptions(emu.path(), fw.path()));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(svc.Init());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);  // not the retry wait
    EXPECT_TRUE(log.waitFor("Starting NCP's internal worker", 2s));
    EXPECT_TRUE(log.waitFor("Starting service worker", 2s));
    EXPECT_EQ(log.count("Will retry"), 0u);

    svc.Stop();
    EXPECT_EQ(log.count("NCP's internal worker done"), 1u);
    EXPECT_TRUE(log.waitFor("The serial port was closed", 2s));
    auto lines = log.lines();
    auto pos = [&](const std::string& text) {
        return std::find_if(lines.begin(), lines.end(), [&](auto& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_LT(pos("NCP's internal worker done"), pos("Releasing serial device"));
    EXPECT_LT(pos("Releasing serial device"), pos("The serial port was closed"));
}

TEST(Init, MissingDeviceReturnsTheOpenError) {
    FirmwareDir fw(mp::test::syntheticGbl(16));
    CapturedLog log;
    Service svc(fastOptions("/dev/mp-no-such-tty", fw.path()));
    auto err = svc.Init();
    EXPECT_EQ(err.text(), "open /dev/mp-no-such-tty: no such file or directory");
    EXPECT_EQ(log.matching({"Acquiring serial device", "device=/dev/mp-no-such-tty"}).size(), 1u);
}

TEST(Init, SilentChipFailsAtOnceWithoutWorkers) {
    Emulator emu(emuArgs({"--silent"}));
    FirmwareDir fw(mp::test::syntheticGbl(16));
    CapturedLog log;
    Service svc(fastOptions(emu.path(), fw.path()));
    EXPECT_EQ(svc.Init().text(), "TIMEOUT");
    EXPECT_EQ(log.count("Starting NCP's internal worker"), 0u);
    EXPECT_EQ(log.count("Will retry"), 0u);
    EXPECT_EQ(svc.parts()->ncpQueue.size(), 0u);
}

TEST(Init, NoImageFlashesTheChipAndTheSecondDiscoverySucceeds) {
    const auto image = mp::test::syntheticGblOfSize(1000);  // eight blocks, the last one padded
    Emulator emu(emuArgs({"--status", "0x98", "--update-version", "1.2.3"}));
    FirmwareDir fw(image);
    CapturedLog log;
    Service svc(fastOptions(emu.path(), fw.path()));
    EXPECT_FALSE(svc.Init());

    for (auto* text : {"Setting task to flash NCP", "socDiscovery failed. Will retry in 90 seconds",
                       "x-modem starting..", "received Ack.. bin correctly uploaded!", "Dfu Result Response sent",
                       "FINISH uploadXmodem", "Firmware image is a valid GBL image"})
        EXPECT_EQ(log.count(text), 1u) << text;
    EXPECT_EQ(log.matching({"Processing NCP's internal job", "job=soc.flash", "attempts=1"}).size(), 1u);

    auto padded = image;
    padded.resize(1024, 0x00);
    EXPECT_EQ(emu.image(), padded);                     // byte for byte, padding included
    EXPECT_TRUE(emu.waitForTrace("ack-received", 1s));  // AA 01 40 08 00 0D reached the chip

    std::vector<std::string> values;
    while (auto r = svc.parts()->reports.take(0ms)) {
        EXPECT_EQ((*r)->Type, "soc.message");
        values.push_back(std::any_cast<std::string>((*r)->Val));
    }
    EXPECT_EQ(values, (std::vector<std::string>{"FW_UPDATING", "FW_UPDATED"}));
}

// A chip that runs 1.1.0 where 1.2.3 is shipped: Init starts the bootloader,
// then waits on a manual clock before it discovers the chip again.
class RetryWait : public testing::Test {
protected:
    void SetUp() override {
        auto options = fastOptions(emu_.path(), fw_.path());
        options.retryWait = 90s;
        options.clock = &clock_;
        svc_ = std::make_unique<Service>(options);
        init_ = std::async(std::launch::async, [this] { return svc_->Init(); });
        ASSERT_TRUE(clock_.awaitWaiters(1));
    }
    void TearDown() override { clock_.advance(24h); }  // ends a wait that a failed test left
    mp::Err result() {
        if (init_.wait_for(10s) != std::future_status::ready) return mp::error("Init still waits");
        return init_.get();
    }

    CapturedLog log_;
    Emulator emu_{emuArgs({"--fw-version", "1.1.0"})};
    FirmwareDir fw_ = FirmwareDir(mp::test::syntheticGbl(16), "1.2.3");
    mp::ManualClock clock_;
    std::unique_ptr<Service> svc_;
    std::future<mp::Err> init_;  // destroyed first: waits for Init
};

// The second discovery comes when the clock reaches the retry wait, not a
// moment before.
TEST_F(RetryWait, InvalidImageStartsTheBootloaderAndDiscoversAgainAfterTheWait) {
    EXPECT_TRUE(log_.waitFor("socDiscovery failed. Will retry in 90 seconds", 2s));
    clock_.advance(90s - 1ms);
    ASSERT_TRUE(clock_.awaitWaiters(1));  // still waiting, having seen the new time
    EXPECT_EQ(emu_.countTrace("ping"), 1u);
    clock_.advance(1ms);
    EXPECT_EQ(result().text(), "INVALID_IMAGE");  // the chip still runs 1.1.0
    EXPECT_EQ(emu_.countTrace("ping"), 2u);
    EXPECT_EQ(log_.count("Setting task to start booloader"), 1u);
    EXPECT_EQ(log_.matching({"Processing NCP's internal job", "job=soc.bootloader"}).size(), 1u);
    EXPECT_EQ(log_.matching({"Sending frame", "signature=0x0006", "SoC Booloader start"}).size(), 1u);
    EXPECT_EQ(log_.matching({"Failed to obtain SoC information", "INVALID_IMAGE"}).size(), 2u);
}

// Stop during the wait ends it: Init returns the first discovery's error
// without a second discovery.
TEST_F(RetryWait, StopEndsTheWait) {
    svc_->Stop();
    EXPECT_EQ(result().text(), "INVALID_IMAGE");
    EXPECT_EQ(emu_.countTrace("ping"), 1u);
    EXPECT_EQ(log_.count("Releasing serial device"), 1u);
}

struct UpdateFailure {
    const char* name;
    std::vector<std::string> emu;
    std::string fatal;                               // regex of the fatal line
    std::chrono::milliseconds uploadDeadline = 0ms;  // zero: the built-in one
};

class FirmwareUpdateFailure : public testing::TestWithParam<UpdateFailure> {};

// Every failure of the update ends the process with status 1 and a fatal line.
TEST_P(FirmwareUpdateFailure, EndsTheProcess) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    const auto& c = GetParam();
    EXPECT_EXIT(
        {
            auto args = emuArgs(c.emu);
            args.insert(args.end(), {"--status", "0x98"});
            Emulator emu(args);
            FirmwareDir fw(mp::test::syntheticGblOfSize(700));
            auto options = fastOptions(emu.path(), fw.path());
            options.xmodem.uploadDeadline = c.uploadDeadline;
            auto parts = ServiceParts::open(options).value;
            (void)parts->firmware.flashNcp();
            std::fprintf(stderr, "flashNcp returned\n");
            std::_Exit(0);
        },
        testing::ExitedWithCode(1), c.fatal);
}

INSTANTIATE_TEST_SUITE_P(
    Chip, FirmwareUpdateFailure,
    testing::Values(
        UpdateFailure{"dfuStartRefused", {"--dfu-status", "0x01"}, "failed sending dfu start.*FAILURE"},
        UpdateFailure{
            "blockRefusedTenTimes", {"--refuse-always", "2"}, "failed uploading ncp.*device[^=]*=/dev/pts/[0-9]+"},
        UpdateFailure{"eotRefused", {"--eot-answer", "0x15"}, "failed uploading ncp"},
        UpdateFailure{"receiverFallsSilent", {"--silent-after-blocks", "2"}, "failed uploading ncp"},
        // Six blocks acknowledged after 100 ms each, each well within its own
        // bound, outlast an upload deadline of 300 ms.
        UpdateFailure{"receiverTooSlowForTheDeadline",
                      {"--slow-ack-ms", "100"},
                      "failed uploading ncp.*error.*=\"upload deadline of 300 ms ran out at block [0-9] of 6\"",
                      300ms},
        UpdateFailure{"cancelledThenNoResult", {"--cancel-at", "1"}, "Upload xmodem start process failed.*TIMEOUT"},
        UpdateFailure{"failedResultEvent", {"--dfu-result", "0x96"}, "Upload xmodem start process failed.*TIMEOUT"},
        UpdateFailure{"noResultEvent", {"--no-dfu-result"}, "Upload xmodem start process failed.*TIMEOUT"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(FirmwareUpdate, RefusedBlocksAreSentAgainAndTheReaderResumes) {
    const auto image = mp::test::syntheticGblOfSize(600);
    Emulator emu(emuArgs({"--status", "0x98", "--refuse-blocks", "0,2"}));
    FirmwareDir fw(image);
    CapturedLog log;
    auto [parts, openErr] = ServiceParts::open(fastOptions(emu.path(), fw.path()));
    ASSERT_FALSE(openErr);
    EXPECT_FALSE(parts->firmware.flashNcp());
    auto padded = image;
    padded.resize(640, 0);
    EXPECT_EQ(emu.image(), padded);
    // The reader runs again: a request after the update is answered.
    EXPECT_FALSE(parts->soc.socDiscovery());
}

// A standard-paced receiver: its first 'C' comes in the same read as the
// answer to the DFU start and the next one only 10 s later. The port is lent
// with that 'C', so the upload starts at once (here, ten reads of 500 ms
// could not have waited for a second 'C').
TEST(FirmwareUpdate, FirstCInTheSameReadAsTheDfuAnswerIsNotLost) {
    const auto image = mp::test::syntheticGblOfSize(1000);
    Emulator emu({"--status", "0x98", "--c-with-dfu-answer", "--c-interval-ms", "10000"});
    FirmwareDir fw(image);
    CapturedLog log;
    auto [parts, openErr] = ServiceParts::open(fastOptions(emu.path(), fw.path()));
    ASSERT_FALSE(openErr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(parts->firmware.flashNcp());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    auto padded = image;
    padded.resize(1024, 0x00);
    EXPECT_EQ(emu.image(), padded);
    EXPECT_EQ(emu.countTrace("c-sent"), 1u);
    EXPECT_EQ(log.count("Reading: c"), 1u);
}

// The upload against a receiver nobody here wrote: lrzsz's rx, run by the
// emulator on a pseudo-terminal of its own and relayed to the line.
TEST(FirmwareUpdate, FlashesThroughLrzszRx) {
    // Under the test run's root, so an assertion that ends the test early leaves nothing behind.
    const std::string dir = makeTempDir("mp-rx-");
    ASSERT_FALSE(dir.empty());
    const std::string received = dir + "/received.bin";
    // A GBL image with padding behind its end tag, as some tools leave it:
    // verified, and sent whole.
    auto image = mp::test::syntheticGbl(2900);
    image.insert(image.end(), 20, 0xFF);
    ASSERT_EQ(image.size(), 2996u);
    {
        // -U: rx writes only into its working directory unless told otherwise.
        Emulator emu({"--status", "0x98", "--update-version", "1.2.3", "--receiver", "rx -X -c -q -U " + received});
        ASSERT_TRUE(emu.ok()) << emu.error();
        FirmwareDir fw(image);
        auto options = fastOptions(emu.path(), fw.path());
        options.xmodem.eotAnswerBound = 10s;  // rx answers the EOT after a second of quiet on its line
        auto [parts, openErr] = ServiceParts::open(options);
        ASSERT_FALSE(openErr);
        CapturedLog log;
        EXPECT_FALSE(parts->firmware.flashNcp());
        EXPECT_EQ(log.count("Firmware image is a valid GBL image"), 1u);
        EXPECT_TRUE(emu.waitForTrace("updated 1.2.3", 2s));
        EXPECT_EQ(emu.countTrace("receiver-exit 0"), 1u);
        EXPECT_FALSE(parts->soc.socDiscovery()) << "the chip runs the shipped firmware now";
    }
    std::ifstream in(received, std::ios::binary);
    const std::vector<std::uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove_all(dir);
    auto padded = image;
    padded.resize(3072, 0x00);  // 24 blocks
    EXPECT_EQ(got, padded);
}

// An upload that outlasts the wait before the second discovery: the
// discovery waits for the firmware job instead of cutting into it.
TEST(Init, SecondDiscoveryWaitsForAFirmwareJobThatOutlastsTheRetryWait) {
    const auto image = mp::test::syntheticGblOfSize(12 * 128);
    Emulator emu({"--status", "0x98", "--update-version", "1.2.3", "--c-interval-ms", "50", "--slow-ack-ms", "100"});
    FirmwareDir fw(image);
    CapturedLog log;
    auto options = fastOptions(emu.path(), fw.path());
    options.retryWait = 200ms;  // the upload takes more than a second
    Service svc(options);
    EXPECT_FALSE(svc.Init());
    EXPECT_EQ(log.count("Firmware job still running, discovery waits for it"), 1u);
    EXPECT_EQ(emu.image().size(), image.size());
    const auto trace = emu.trace();
    const auto at = [&](const std::string& text) {
        return std::find_if(trace.begin(), trace.end(), [&](const std::string& l) { return l.rfind(text, 0) == 0; });
    };
    const auto lastPing = std::find_if(trace.rbegin(), trace.rend(), [](const std::string& l) { return l == "ping"; });
    ASSERT_NE(at("ack-received"), trace.end());
    ASSERT_NE(lastPing, trace.rend());
    EXPECT_LT(at("ack-received") - trace.begin(), trace.rend() - lastPing - 1) << "the second discovery cut in";
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "ping"), 2);
}

TEST(Worker, BootloaderTimeoutIsFatal) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            Emulator emu(emuArgs({"--silent"}));
            FirmwareDir fw(mp::test::syntheticGbl(16));
            auto parts = ServiceParts::open(fastOptions(emu.path(), fw.path())).value;
            parts->ncpQueue.push(Job{nullptr, JobKind::SocBootloader, 0, 0, 0});
            NcpWorker worker(parts->ncpQueue, parts->firmware, parts->network);
            worker.start();
            std::this_thread::sleep_for(5s);
            std::_Exit(0);
        },
        testing::ExitedWithCode(1), "Could not start bootloader.*error.*=TIMEOUT");
}

// A job of the service worker's kind on the NCP queue is logged and dropped.
TEST(Worker, OtherWorkersJobIsLoggedAndDroppedAndCancellationEndsTheWorker) {
    Emulator emu(emuArgs({}));
    FirmwareDir fw(mp::test::syntheticGbl(16));
    CapturedLog log;
    mp::ncp::JobProgress progress;
    auto options = fastOptions(emu.path(), fw.path());
    options.observer = &progress;
    auto [parts, openErr] = ServiceParts::open(options);
    ASSERT_FALSE(openErr);
    parts->ncpQueue.push(Job{nullptr, JobKind::DeviceReport, 0, 0, 0});
    NcpWorker worker(parts->ncpQueue, parts->firmware, parts->network);
    worker.start();
    EXPECT_TRUE(progress.waitIdle(2s));
    EXPECT_EQ(log.matching({"Processing NCP's internal job", "job=device.report", "attempts=1", "queue=0"}).size(), 1u);
    EXPECT_EQ(log.count("Sending frame"), 0u);
    worker.stop();  // cancellation while the worker waits
    EXPECT_EQ(log.count("NCP's internal worker done"), 1u);
}

TEST(Jobs, RetrieJobRequeuesTwiceThenGivesUp) {
    mp::ncp::NcpQueue queue;
    Job job{nullptr, JobKind::DeviceNew, 0x1234, 0, 0};
    EXPECT_TRUE(queue.retrieJob(job));
    EXPECT_EQ(job.retries, 1);
    EXPECT_TRUE(queue.retrieJob(job));
    EXPECT_FALSE(queue.retrieJob(job));
    EXPECT_EQ(job.retries, 2);
    ASSERT_EQ(queue.size(), 2u);
    std::size_t remaining = 0;
    auto never = [] { return false; };
    EXPECT_EQ(queue.take(never, remaining)->retries, 1);  // copies with the count they had when queued
    EXPECT_EQ(remaining, 1u);
    EXPECT_EQ(queue.take(never, remaining)->retries, 2);
}

// A job's completion stays open while any copy of it is queued or being
// handled: a retry keeps it open until its last attempt is done.
TEST(Jobs, CompletionEndsWithTheLastCopyOfTheJob) {
    mp::ncp::NcpQueue queue;
    Job job{nullptr, JobKind::DeviceNew, 0x1234, 0, 0};
    auto completion = mp::ncp::JobCompletion::attach(job);
    queue.push(std::move(job));
    EXPECT_FALSE(completion.ended());
    std::size_t remaining = 0;
    auto never = [] { return false; };
    {
        auto taken = queue.take(never, remaining);
        EXPECT_TRUE(queue.retrieJob(*taken));  // the retry is queued while the attempt is handled
    }
    EXPECT_FALSE(completion.ended()) << "the retry is still queued";
    std::thread worker([&] { (void)queue.take(never, remaining); });  // the last attempt, dropped when done
    completion.wait();
    worker.join();
    EXPECT_TRUE(completion.ended());

    Service notStarted;
    EXPECT_TRUE(notStarted.queue(Job{nullptr, JobKind::NwkDiscovery, 0, 0, 0}).ended()) << "nowhere to queue it";
}

TEST(Jobs, WorkerQueueingIntoAFullQueueLosesNothing) {
    mp::ncp::NcpQueue queue(3);
    for (std::uint16_t i = 1; i <= 5; ++i) queue.queueFromWorker(Job{nullptr, JobKind::DeviceNew, i, 0, 0});
    EXPECT_EQ(queue.size(), 5u);  // three queued, the rest waits for room, in order
    std::vector<std::uint16_t> seen;
    std::size_t remaining = 0;
    auto never = [] { return false; };
    for (int i = 0; i < 3; ++i) seen.push_back(queue.take(never, remaining)->udid);
    queue.queueFromWorker(Job{nullptr, JobKind::DeviceNew, 6, 0, 0});
    for (int i = 0; i < 3; ++i) seen.push_back(queue.take(never, remaining)->udid);
    EXPECT_EQ(seen, (std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6}));  // 6 behind 4 and 5, not ahead of them
    EXPECT_EQ(queue.size(), 0u);
}

TEST(Reports, SendMessageNeverBlocksAndKeepsOrder) {
    mp::ncp::Reports reports(150);
    for (int i = 0; i < 100; ++i) reports.sendMessage("soc.message", i, 0, 0);
    EXPECT_EQ(reports.waiting(), 100u);
    auto first = reports.take(0ms);
    ASSERT_TRUE(first);
    EXPECT_EQ(std::any_cast<int>((*first)->Val), 0);
}

}  // namespace
