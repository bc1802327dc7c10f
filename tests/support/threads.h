// The threads of the test process, for tests that check that no thread
// outlives its owner.
//
//   const int before = mp::test::threadCount();
//   { ... start and stop the thing under test ... }
//   EXPECT_EQ(mp::test::settledThreadCount(before), before);
//
// A thread that was joined can still be listed for a moment: join returns
// when the thread has cleared its id, and the thread itself leaves the
// process a little later. Natively that moment is short; under qemu-user
// (the armhf tests) the emulator's own clean-up of a finished thread runs
// after that point and takes long enough to be seen. So a check waits,
// bounded, for the count to settle instead of reading it once.
#pragma once

#include <chrono>

namespace mp::test {

// The threads the process has now (/proc/self/task).
int threadCount();

// Waits at most bound for threadCount() to come down to expected (or
// below); returns the last count, so a thread that stays is still seen.
int settledThreadCount(int expected, std::chrono::milliseconds bound = std::chrono::seconds(5));

}  // namespace mp::test
