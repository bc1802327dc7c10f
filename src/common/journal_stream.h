// Whether a descriptor writes into the journal. systemd connects a service's
// standard output and error to journald over a stream socket and names that
// stream in JOURNAL_STREAM as "<device>:<inode>" (decimal). A descriptor is
// the journal when it is that very stream: same device and inode. A
// descriptor redirected elsewhere (a file, a pipe, a terminal) is not, even
// with the variable inherited.
//
// Threads: any; no shared state.
#pragma once

namespace mp {

// `journalStream` is JOURNAL_STREAM's value (nullptr: not set).
bool isJournalStream(int fd, const char* journalStream);

}  // namespace mp
