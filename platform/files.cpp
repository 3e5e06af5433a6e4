#include "platform/files.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <string_view>

namespace platform {
namespace {

constexpr long kFifoWriterSliceMs = 50;  // between two tries to open a FIFO for writing

int open_with(const char* path, int flags, mode_t mode) {
  return open_retrying(path, flags | O_WRONLY | O_CLOEXEC, static_cast<int>(mode));
}

// True when `stop` says the wait must end.
bool asked_to_stop(StopWaiting stop) {
  return stop != nullptr && stop();
}

// Waits until `fd` (none when negative) has an event of `events`, or
// `timeout_ms` (< 0: no limit) has passed: `stop` is asked with every signal
// blocked, and the signals of the caller's mask come in only during the
// wait. Returns ppoll's result: > 0 an event, 0 the time is up, -1 with
// errno (EINTR when `stop` said yes or a signal came).
int wait_for(int fd, short events, long timeout_ms, StopWaiting stop) {
  sigset_t every;
  sigset_t caller;
  sigfillset(&every);
  if (const int error = ::pthread_sigmask(SIG_BLOCK, &every, &caller); error != 0) {
    errno = error;
    return -1;
  }
  int result = -1;
  if (asked_to_stop(stop)) {
    errno = EINTR;
  } else {
    pollfd watched{fd, events, 0};
    const timespec limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000000};
    result = ::ppoll(fd >= 0 ? &watched : nullptr, fd >= 0 ? 1 : 0,
                     timeout_ms >= 0 ? &limit : nullptr, &caller);
  }
  const int error = errno;
  ::pthread_sigmask(SIG_SETMASK, &caller, nullptr);
  errno = error;
  return result;
}

// Clears O_NONBLOCK of `fd`; false (errno set) when it cannot.
bool make_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// True when `path` names a FIFO.
bool is_fifo(const char* path) {
  struct stat file {};
  return ::stat(path, &file) == 0 && S_ISFIFO(file.st_mode);
}

}  // namespace

int open_retrying(const char* path, int flags, int mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int open_rewritten(const char* path) {
  struct stat old {};
  if (::lstat(path, &old) == 0 && S_ISREG(old.st_mode) && old.st_nlink == 1 &&
      old.st_uid == ::geteuid() && ::unlink(path) == 0) {
    const int fd = open_with(path, O_CREAT | O_EXCL, old.st_mode & 07777);
    if (fd >= 0) {
      ::fchmod(fd, old.st_mode & 07777);  // as it was, whatever the umask
      return fd;
    }
    if (errno != EEXIST) return fd;  // someone else made it in the meantime: open theirs
  }
  return open_with(path, O_CREAT | O_TRUNC, 0666);
}

ssize_t read_retrying(int fd, void* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

int read_all(int fd, std::string& text) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = read_retrying(fd, buffer, sizeof buffer);
    if (n < 0) return errno;
    if (n == 0) return 0;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

int write_rest(int fd, std::string_view& rest) {
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor in non-blocking mode: wait until it takes more.
      pollfd wait{fd, POLLOUT, 0};
      if (::poll(&wait, 1, -1) < 0 && errno != EINTR) return errno;
    } else {
      return n < 0 ? errno : ENOSPC;
    }
  }
  return 0;
}

int write_all(int fd, std::string_view text) {
  return write_rest(fd, text);
}

int FileHandle::close() {
  if (fd_ < 0) return 0;
  const int fd = release();
  // After EINTR the descriptor is gone all the same (Linux): not tried again.
  return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
}

int open_interruptible(const char* path, int flags, int mode, StopWaiting stop) {
  for (;;) {
    if (asked_to_stop(stop)) {
      errno = EINTR;
      return -1;
    }
    // With O_NONBLOCK no open waits for the other end of a FIFO: one for
    // reading opens at once, one for writing alone fails with ENXIO while
    // there is no reader.
    const int fd = open_retrying(path, flags | O_NONBLOCK, mode);
    if (fd >= 0) {
      if ((flags & O_NONBLOCK) == 0 && !make_blocking(fd)) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
      }
      return fd;
    }
    if (errno != ENXIO || (flags & O_ACCMODE) != O_WRONLY || !is_fifo(path)) return -1;
    if (wait_for(-1, 0, kFifoWriterSliceMs, stop) < 0 && errno != EINTR) return -1;
  }
}

ssize_t read_interruptible(int fd, void* buffer, std::size_t size, StopWaiting stop) {
  for (;;) {
    const int ready = wait_for(fd, POLLIN, -1, stop);
    if (ready < 0) {
      if (errno != EINTR) return -1;
      if (asked_to_stop(stop)) {
        errno = EINTR;
        return -1;
      }
      continue;  // a signal that ends nothing
    }
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || (errno != EINTR && errno != EAGAIN)) return n;
  }
}

}  // namespace platform
