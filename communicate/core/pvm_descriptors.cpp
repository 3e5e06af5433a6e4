// The descriptors libpvm3 holds, kept from child processes (vm/private_vm.h).
//
// The daemon takes a task for ended when its socket to the task closes.
// libpvm3 opens that socket, and the direct routes to other tasks, without
// close-on-exec, so a child of the program (system, popen, a plain fork)
// inherits them; when the program is then killed, the daemon sees nothing
// end as long as the child lives, and the workers, which end with their
// master, go on. Every such descriptor gets close-on-exec here, and a fork
// handler closes them in the child of a plain fork, which does not exec.
// The child closes only a descriptor that still is the socket seen here
// (its device and inode), never one that the program has opened since under
// the same number.
#include <fcntl.h>
#include <pthread.h>
#include <pvm3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "core/pvm_descriptors.h"

namespace communicate {
namespace {

struct Kept {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
};

std::vector<Kept>& kept() {
  static std::vector<Kept> descriptors;
  return descriptors;
}

// In the child of a fork: the process is no task; its copies of the
// sockets go. Async-signal-safe: fstat and close only.
extern "C" void close_kept_in_child() {
  for (const Kept& k : kept()) {
    struct stat st {};
    if (::fstat(k.fd, &st) == 0 && st.st_dev == k.device && st.st_ino == k.inode) ::close(k.fd);
  }
}

}  // namespace

void protect_pvm_descriptors() {
  static bool handler = false;
  if (!handler) handler = ::pthread_atfork(nullptr, nullptr, close_kept_in_child) == 0;
  int* fds = nullptr;
  const int n = pvm_getfds(&fds);
  if (n <= 0 || fds == nullptr) return;
  std::vector<Kept>& list = kept();
  bool same = static_cast<std::size_t>(n) == list.size();
  for (int i = 0; same && i < n; ++i) same = list[static_cast<std::size_t>(i)].fd == fds[i];
  if (same) return;
  list.clear();
  for (int i = 0; i < n; ++i) {
    const int flags = ::fcntl(fds[i], F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fds[i], F_SETFD, flags | FD_CLOEXEC);
    struct stat st {};
    if (::fstat(fds[i], &st) == 0) list.push_back({fds[i], st.st_dev, st.st_ino});
  }
}

void forget_pvm_descriptors() {
  kept().clear();
}

}  // namespace communicate
