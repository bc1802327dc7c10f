// Descriptors 0, 1 and 2 open before anything else is.
//
// A program started with standard input, output or error closed gets those
// numbers back from its own first opens: the serial line, an event
// descriptor or the bus client's socket would become "standard output" or
// "standard error", and the scan's document or the log lines would be
// written into it. The programs call this first thing in
// main, before the logger or anything else opens a file, and so find every
// closed one of the three open on /dev/null: what goes there is dropped, as
// the one who closed it asked.
#pragma once

#include "common/result.h"

namespace mp {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed; the open
// ones are left as they are. An error names what failed (then the program
// must not go on: its next open could take a standard descriptor).
Err openStandardDescriptors();

}  // namespace mp
