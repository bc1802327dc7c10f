// The job follower the scan tool waits on: when it calls the scan done, and
// when it calls it stalled.
#include "ncp/job_progress.h"

#include <gtest/gtest.h>

#include <thread>

namespace mp::ncp {
namespace {

using namespace std::chrono_literals;

Job deviceJob(std::uint16_t address, int retries = 0) { return Job{nullptr, jobs::DeviceNew, address, 0, retries}; }

// Time spent before the wait (opening the port, discovering the chip) is no
// job's: the stall is counted from the wait at the earliest.
TEST(JobProgress, StallIsCountedFromTheWaitNotFromConstruction) {
    JobProgress progress;
    std::this_thread::sleep_for(400ms);  // the tool's start-up
    progress.queued(deviceJob(0x2001));  // a job that never ends
    const auto start = JobProgress::Clock::now();
    EXPECT_EQ(progress.wait(500ms, 10s), JobProgress::End::Stalled);
    EXPECT_GE(JobProgress::Clock::now() - start, 500ms);
}

// Done counts device jobs that ended for good: one that ends with its retry
// queued is not done, the retry's end is. Progress is reported while jobs run.
TEST(JobProgress, RetriedJobIsDoneOnlyWhenItsLastAttemptEnds) {
    JobProgress progress;
    progress.queued(Job{nullptr, jobs::NwkDiscovery, 0, 0, 0});
    progress.started(Job{nullptr, jobs::NwkDiscovery, 0, 0, 0});
    progress.queued(deviceJob(0x2001));
    progress.queued(deviceJob(0x2002));
    progress.finished(Job{nullptr, jobs::NwkDiscovery, 0, 0, 0});

    progress.started(deviceJob(0x2001));
    progress.queued(deviceJob(0x2001, 1));  // the job queues its retry, then ends
    progress.finished(deviceJob(0x2001));
    progress.started(deviceJob(0x2002));
    progress.finished(deviceJob(0x2002));

    std::size_t lastDone = 0, lastListed = 0;
    std::thread worker([&] {
        std::this_thread::sleep_for(300ms);
        progress.started(deviceJob(0x2001, 1));
        progress.finished(deviceJob(0x2001, 1));
    });
    const auto end = progress.wait(10s, 50ms, [&](std::size_t done, std::size_t listed) {
        lastDone = done;
        lastListed = listed;
    });
    worker.join();
    EXPECT_EQ(end, JobProgress::End::Done);
    EXPECT_EQ(lastDone, 1u) << "reported while the retry ran";
    EXPECT_EQ(lastListed, 2u);
    EXPECT_EQ(progress.listedAddresses(), (std::set<std::uint16_t>{0x2001, 0x2002}));
}

}  // namespace
}  // namespace mp::ncp
