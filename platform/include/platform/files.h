// Files written from their start.
//
// open_rewritten() opens a file for writing from its start, created when
// missing (mode 0666 less the umask). An earlier file that is a plain file
// of this user's own (one name, no link to it) is replaced by a new one with
// the same permissions rather than cut to nothing in place: cutting frees
// its blocks at once, which on a file system mounted with "discard" costs
// from a few tenths of a millisecond to several milliseconds; the blocks of
// an unlinked file are freed later. Anything else (a symbolic link, a
// device, a file with other names or owner) is opened as it is and cut.
// Nothing here prints: the caller reports a failure (errno).
#pragma once

namespace platform {

// The descriptor (close-on-exec, write-only), or -1 with errno set.
int open_rewritten(const char* path);

}  // namespace platform
