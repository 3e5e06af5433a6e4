#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

int open_with(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_WRONLY | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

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

}  // namespace platform
