// Files: opened, written from their start, read whole.
//
// open_retrying() is open(2) tried again while a signal interrupts it.
//
// open_rewritten() opens a file for writing from its start, created when
// missing (mode 0666 less the umask). An earlier file that is a plain file
// of this user's own (one name, no link to it) is replaced by a new one with
// the same permissions rather than cut to nothing in place: cutting frees
// its blocks at once, which on a file system mounted with "discard" costs
// from a few tenths of a millisecond to several milliseconds; the blocks of
// an unlinked file are freed later. Anything else (a symbolic link, a
// device, a file with other names or owner) is opened as it is and cut.
// read_all() reads the rest of an open file; write_all() writes a whole
// text.
// Nothing here prints: the caller reports a failure (errno).
#pragma once

#include <string>
#include <string_view>

namespace platform {

// open(2) of `path` with `flags` and `mode`, again after EINTR; the
// descriptor, or -1 with errno set.
int open_retrying(const char* path, int flags, int mode = 0);

// The descriptor (close-on-exec, write-only), or -1 with errno set.
int open_rewritten(const char* path);

// Appends the rest of the file `fd` to `text`; false (errno set) when it
// cannot be read.
bool read_all(int fd, std::string& text);

// Writes all of `text` to `fd`, again after EINTR and after a short write;
// 0, or the errno of the write that failed (ENOSPC for one that took
// nothing).
int write_all(int fd, std::string_view text);

}  // namespace platform
