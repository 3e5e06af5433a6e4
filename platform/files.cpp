#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace platform {
namespace {

int open_with(const char* path, int flags, mode_t mode) {
  return open_retrying(path, flags | O_WRONLY | O_CLOEXEC, static_cast<int>(mode));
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

bool read_all(int fd, std::string& text) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace platform
