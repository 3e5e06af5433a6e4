#include "platform/descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

bool is_closed(int fd) {
  return ::fcntl(fd, F_GETFD) < 0 && errno == EBADF;
}

// Opens /dev/null on the closed descriptor `fd`; the lower ones are open, so
// open(2) hands out `fd` itself.
void plug(int fd, int flags) {
  int got;
  do {
    got = ::open("/dev/null", flags);
  } while (got < 0 && errno == EINTR);
  if (got >= 0 && got != fd) {
    ::dup2(got, fd);
    ::close(got);
  }
}

}  // namespace

ClosedDescriptors plug_standard_descriptors() {
  ClosedDescriptors closed;
  closed.input = is_closed(STDIN_FILENO);
  if (closed.input) plug(STDIN_FILENO, O_RDONLY);
  closed.output = is_closed(STDOUT_FILENO);
  if (closed.output) plug(STDOUT_FILENO, O_WRONLY);
  closed.error = is_closed(STDERR_FILENO);
  if (closed.error) plug(STDERR_FILENO, O_WRONLY);
  return closed;
}

}  // namespace platform
