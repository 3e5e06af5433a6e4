/* held_record: a library for LD_PRELOAD that holds a task's first write to
 * a file named fort.99 until its test lets it go, so that the test can
 * kill the task in the middle of its last record. With HELD_RECORD_DIR set
 * it writes the task's pid into HELD_RECORD_DIR/writing before that write
 * and waits (at most two minutes) until HELD_RECORD_DIR/go exists. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

ssize_t write(int fd, const void* buffer, size_t size);

static int is_fort99(int fd) {
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, target, sizeof target - 1);
  if (length < 8) return 0;
  target[length] = '\0';
  return strcmp(target + length - 8, "/fort.99") == 0;
}

static void hold(const char* dir) {
  char path[4096];
  char pid[32];
  snprintf(path, sizeof path, "%s/writing.part", dir);
  const int out = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) return;
  const int n = snprintf(pid, sizeof pid, "%ld\n", (long)getpid());
  syscall(SYS_write, out, pid, (size_t)n);
  close(out);
  char done[4096];
  snprintf(done, sizeof done, "%s/writing", dir);
  rename(path, done); /* whole, or not there */
  snprintf(path, sizeof path, "%s/go", dir);
  const struct timespec slice = {0, 10 * 1000 * 1000};
  for (int i = 0; i < 12000 && access(path, F_OK) != 0; ++i) nanosleep(&slice, NULL);
}

static int held_once;

ssize_t write(int fd, const void* buffer, size_t size) {
  const char* dir = getenv("HELD_RECORD_DIR");
  if (dir != NULL && !held_once && is_fort99(fd)) {
    held_once = 1;
    hold(dir);
  }
  return syscall(SYS_write, fd, buffer, size);
}
