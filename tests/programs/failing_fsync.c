/* failing_fsync: a library for LD_PRELOAD whose fsync of a regular file
 * fails with EIO, as on a disk that can no longer take what is written (the
 * tests of a journal that cannot be forced to disk). FAILING_FSYNC_PASS=N
 * lets the first N such fsyncs through, so that a later one fails; the
 * fsync of anything else (a directory) is always let through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

int fsync(int fd);

int fsync(int fd) {
  static int passed = 0;
  void* symbol = dlsym(RTLD_NEXT, "fsync");
  int (*real)(int) = NULL;
  memcpy(&real, &symbol, sizeof real); /* dlsym's way to a function */
  struct stat st;
  const char* pass = getenv("FAILING_FSYNC_PASS");
  const int may_pass = pass != NULL ? atoi(pass) : 0;
  if (real != NULL && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || passed++ < may_pass)) {
    return real(fd);
  }
  errno = EIO;
  return -1;
}
