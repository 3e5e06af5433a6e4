// Test support: what code run in this process writes to standard output.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "records/channels.h"
#include "testing/private_vm.h"

namespace test_support {

// Points descriptor 1 at the file `path` (created or emptied) while `body`
// runs, with the records held for standard output flushed on either side.
inline void with_stdout_on(const std::string& path, const std::function<void()>& body) {
  records::flush_all();
  const int saved = ::dup(STDOUT_FILENO);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  body();
  records::flush_all();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
}

// What `body` writes to standard output.
inline std::string capture_stdout(const std::function<void()>& body) {
  TempDir dir("capture");
  with_stdout_on(dir.file("out"), body);
  return read_file(dir.file("out")).value_or("");
}

}  // namespace test_support
