// The threads of the test process, for tests that check that the code under
// test starts none: its tasks run on the caller's loop.
//
//   const int before = mp::test::threadCount();
//   { ... start and stop the thing under test ... }
//   EXPECT_EQ(mp::test::threadCount(), before);
#pragma once

namespace mp::test {

// The threads the process has now (/proc/self/task).
int threadCount();

}  // namespace mp::test
