// Crashes on purpose, for the test workers that stand in for a task that
// fails: claim_once() lets only the first of several tasks (or the first
// few) act, through marker files created exclusively; crash_now() ends the task as a crash
// would: no result, no pvm_exit, no exit handlers.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace test_crash {

// True when the environment variable `path_variable` is unset, or when this
// task is one of the first `times` to claim the file it names: the first
// creates that file, the second <file>.2, and so on; false once all exist.
inline bool claim_once(const char* path_variable, int times = 1) {
  const char* path = std::getenv(path_variable);
  if (path == nullptr) return true;
  for (int k = 1; k <= times; ++k) {
    const std::string marker = k == 1 ? std::string(path) : path + ("." + std::to_string(k));
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) continue;
    ::close(fd);
    return true;
  }
  return false;
}

// Ends the task at once with status 3.
[[noreturn]] inline void crash_now() {
  std::_Exit(3);
}

}  // namespace test_crash
