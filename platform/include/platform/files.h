// Files: opened, written from their start, read and written whole, and a
// descriptor that closes itself.
//
// One convention for every call here: a call that opens returns the
// descriptor, or -1 with errno set, as open(2) does; every other call
// returns 0, or the errno of what failed. Nothing here prints or exits: the
// caller reports a failure.
//
// open_retrying() and read_retrying() are open(2) and read(2) tried again
// while a signal interrupts them.
//
// open_rewritten() opens a file for writing from its start, created when
// missing (mode 0666 less the umask). An earlier file that is a plain file
// of this user's own (one name, no link to it) is replaced by a new one with
// the same permissions rather than cut to nothing in place: cutting frees
// its blocks at once, which on a file system mounted with "discard" makes
// the writer wait for the device (bench/README.md); the blocks of an
// unlinked file are freed later. Anything else (a symbolic link, a
// device, a file with other names or owner) is opened as it is and cut.
// read_all() reads the rest of an open file; write_all() writes a whole
// text, again after EINTR and after a short write, and on a descriptor in
// non-blocking mode waits until it takes more (poll); write_rest() does the
// same and leaves in `rest` what was not written, for a caller that cuts a
// file back to what it wrote whole.
//
// open_interruptible() and read_interruptible() wait the way a signal can
// end: a process whose handlers are installed with SA_RESTART (so that no
// system call of a library fails with EINTR) would otherwise stay in open()
// of a FIFO without a writer, or in read() of one that sends nothing, after
// the handler has noted a signal. They never block inside open() or read():
// a FIFO is opened without waiting for its other end, and every wait is a
// ppoll(2) that lets signals in only while it waits, after `stop` has been
// asked with every signal blocked, so that a signal noted just before the
// wait is seen and one that comes during it ends the wait. `stop` (may be
// null: never) is the caller's question "has a signal come that ends the
// wait?"; it must only read a flag. When it says yes, the call returns -1
// with errno EINTR. A signal that `stop` does not care about (a window
// resize) just lets the wait go on. The waits are those of the calling
// thread: the signals must reach it, as they do in a single-threaded
// process.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The caller's question before each wait: true ends it (EINTR).
using StopWaiting = bool (*)();

// open(2) of `path` with `flags` and `mode`, again after EINTR; the
// descriptor, or -1 with errno set.
int open_retrying(const char* path, int flags, int mode = 0);

// The descriptor (close-on-exec, write-only), or -1 with errno set.
int open_rewritten(const char* path);

// read(2) of at most `size` bytes into `buffer`, again after EINTR; the
// count read (0 at the end of the file), or -1 with errno set.
ssize_t read_retrying(int fd, void* buffer, std::size_t size);

// Appends the rest of the file `fd` to `text`; 0, or the errno of the read
// that failed.
int read_all(int fd, std::string& text);

// Writes all of `text` to `fd`, again after EINTR and after a short write;
// 0, or the errno of the write that failed (ENOSPC for one that took
// nothing).
int write_all(int fd, std::string_view text);
int write_rest(int fd, std::string_view& rest);

// A descriptor that is closed when its owner goes (or is given away with
// release()). close() closes it now and returns 0 or the errno of close(2),
// for a caller to whom a failed close is a failed write.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() { static_cast<void>(close()); }
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      static_cast<void>(close());
      fd_ = other.release();
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  int close();

 private:
  int fd_ = -1;
};

// open(2) of `path` with `flags` and `mode`; the descriptor (blocking unless
// `flags` asks for O_NONBLOCK), or -1 with errno set. A FIFO opened for
// reading is open at once, writer or not: read it with read_interruptible,
// which waits for a writer and its data (a plain read(2) would find the end
// of the file while no writer has come). A FIFO opened for writing alone
// waits for a reader in slices of 50 ms, asking `stop` before each.
int open_interruptible(const char* path, int flags, int mode, StopWaiting stop);

// read(2) of at most `size` bytes into `buffer` once `fd` has something to
// read (data, the end of the file, an error); the count read (0 at the end
// of the file), or -1 with errno set.
ssize_t read_interruptible(int fd, void* buffer, std::size_t size, StopWaiting stop);

}  // namespace platform
