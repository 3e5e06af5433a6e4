/* failing_fsync: a library for LD_PRELOAD whose fsync fails with EIO, as
 * on a disk that can no longer take what is written (the tests of a
 * journal that cannot be forced to disk). */
#include <errno.h>

int fsync(int fd);

int fsync(int fd) {
  (void)fd;
  errno = EIO;
  return -1;
}
