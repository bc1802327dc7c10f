// The job follower the scan tool waits on: when it calls the scan done, and
// when it calls it stalled. Time is a manual clock.
#include "ncp/service/job_progress.h"

#include <gtest/gtest.h>

#include <future>

#include "common/clock.h"

namespace mp::ncp {
namespace {

using namespace std::chrono_literals;

Job deviceJob(std::uint16_t address, int retries = 0) { return Job{nullptr, JobKind::DeviceNew, address, 0, retries}; }

// Time spent before the wait (opening the port, discovering the chip) is no
// job's: the stall is counted from the wait at the earliest.
TEST(JobProgress, StallIsCountedFromTheWaitNotFromConstruction) {
    ManualClock clock;
    JobProgress progress(clock);
    clock.advance(400ms);                // the tool's start-up
    progress.queued(deviceJob(0x2001));  // a job that never ends
    auto end = std::async(std::launch::async, [&] { return progress.wait(500ms, 10s); });
    ASSERT_TRUE(clock.awaitWaiters(1));
    clock.advance(499ms);
    ASSERT_TRUE(clock.awaitWaiters(1)) << "stalled before 500 ms had passed in the wait";
    clock.advance(1ms);
    ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(end.get(), JobProgress::End::Stalled);
}

// Done counts device jobs that ended for good: one that ends with its retry
// queued is not done, the retry's end is. Progress is reported while jobs
// run, and a job that ends puts the stall off.
TEST(JobProgress, RetriedJobIsDoneOnlyWhenItsLastAttemptEnds) {
    ManualClock clock;
    JobProgress progress(clock);
    progress.queued(Job{nullptr, JobKind::NwkDiscovery, 0, 0, 0});
    progress.started(Job{nullptr, JobKind::NwkDiscovery, 0, 0, 0});
    progress.queued(deviceJob(0x2001));
    progress.queued(deviceJob(0x2002));
    progress.finished(Job{nullptr, JobKind::NwkDiscovery, 0, 0, 0});

    progress.started(deviceJob(0x2001));
    progress.queued(deviceJob(0x2001, 1));  // the job queues its retry, then ends
    progress.finished(deviceJob(0x2001));
    progress.started(deviceJob(0x2002));
    progress.finished(deviceJob(0x2002));

    std::vector<std::pair<std::size_t, std::size_t>> reports;  // written by the waiting thread only
    auto end = std::async(std::launch::async, [&] {
        return progress.wait(1s, 50ms,
                             [&](std::size_t done, std::size_t listed) { reports.emplace_back(done, listed); });
    });
    ASSERT_TRUE(clock.awaitWaiters(1));
    clock.advance(50ms);
    ASSERT_TRUE(clock.awaitWaiters(1));  // back to waiting after its report
    clock.advance(900ms);                // near the stall, then the retry runs and ends
    ASSERT_TRUE(clock.awaitWaiters(1));
    progress.started(deviceJob(0x2001, 1));
    progress.finished(deviceJob(0x2001, 1));
    ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(end.get(), JobProgress::End::Done);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), (std::pair<std::size_t, std::size_t>{1, 2})) << "reported while the retry waited";
    EXPECT_EQ(progress.listedAddresses(), (std::set<std::uint16_t>{0x2001, 0x2002}));
}

// A job that ends puts the stall off: the stall counts from the last end.
TEST(JobProgress, StallCountsFromTheLastJobToEnd) {
    ManualClock clock;
    JobProgress progress(clock);
    progress.queued(deviceJob(0x2001));
    progress.queued(deviceJob(0x2002));  // never ends
    auto end = std::async(std::launch::async, [&] { return progress.wait(500ms, 10s); });
    ASSERT_TRUE(clock.awaitWaiters(1));
    clock.advance(400ms);
    ASSERT_TRUE(clock.awaitWaiters(1));
    progress.started(deviceJob(0x2001));
    progress.finished(deviceJob(0x2001));
    ASSERT_TRUE(clock.awaitWaiters(1));
    clock.advance(499ms);  // 899 ms after the wait began, 499 ms after the last end
    ASSERT_TRUE(clock.awaitWaiters(1)) << "stalled although a job ended 499 ms ago";
    clock.advance(1ms);
    ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(end.get(), JobProgress::End::Stalled);
}

}  // namespace
}  // namespace mp::ncp
