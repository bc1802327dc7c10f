// Temporary directories of the test helpers (emulator, firmware files).
//
// All of them live under one root per test program run, /tmp/mp-test-XXXXXX,
// which the program that made it removes when it ends. A death test's child
// (forked, or re-executed by the "threadsafe" style) finds the root in the
// environment (MP_TEST_TMP) and makes its directories there too: a child that
// ends on a fatal line runs no destructor, and what it leaves goes with the
// root when the test program ends. So a test run leaves nothing in /tmp, even
// where a helper's own clean-up cannot run.
#pragma once

#include <string>

namespace mp::test {

// The root of this test program run (made on first use).
const std::string& tempRoot();

// A new directory under the root, named prefix + six random characters
// (e.g. "mp-emu-" gives /tmp/mp-test-Ab12Cd/mp-emu-Xy34Zw). A directory that
// cannot be made ends the test program (abort) with a line on stderr: no
// caller ever gets an empty path to build on.
std::string makeTempDir(const std::string& prefix);

}  // namespace mp::test
