// Direct task-to-task links and their socket files (internal/route.h).
//
// libpvm3 names a link's socket file with tmpnam-like names of its own:
// "pvmtmp<pid>.<n>" in PVM_TMP, <pid> the process that bound it. A file is
// taken as stale when it is a socket of this user whose <pid> is no process
// (kill(pid, 0) says ESRCH). PVM_TMP is a directory of one host (the
// daemon's address file pvmd.<uid> is there too), so such a pid is of this
// host; a pid that runs again, in another program, keeps its file, which
// harms no one but a later task of that pid.
#include "internal/route.h"

#include <dirent.h>
#include <pvm3.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace communicate {
namespace {

bool asked = false;

constexpr std::string_view kPrefix = "pvmtmp";

// The pid of a socket file name "pvmtmp<pid>.<n>", or 0 for any other name.
pid_t pid_of(std::string_view name) {
  if (!name.starts_with(kPrefix)) return 0;
  name.remove_prefix(kPrefix.size());
  const std::size_t dot = name.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot + 1 == name.size()) return 0;
  long pid = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (i == dot) continue;
    if (c < '0' || c > '9') return 0;
    if (i < dot) {
      pid = pid * 10 + (c - '0');
      if (pid > 1 << 30) return 0;
    }
  }
  return static_cast<pid_t>(pid);
}

// Removes the socket files of PVM_TMP of this user whose pid `remove`
// accepts; returns how many went.
template <class Remove>
std::int32_t remove_link_files(Remove remove) {
  const std::string dir = pvm_tmp_directory();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  std::int32_t removed = 0;
  const uid_t me = ::geteuid();
  while (const dirent* e = ::readdir(d)) {
    const pid_t pid = pid_of(e->d_name);
    if (pid <= 0 || !remove(pid)) continue;
    const std::string path = dir + "/" + e->d_name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != me) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

void remove_own_link_files() {
  const pid_t own = ::getpid();
  remove_link_files([own](pid_t pid) { return pid == own; });
}

}  // namespace

std::string pvm_tmp_directory() {
  const char* tmp = std::getenv("PVM_TMP");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

std::int32_t remove_stale_link_files() {
  const pid_t own = ::getpid();
  return remove_link_files(
      [own](pid_t pid) { return pid == own || (::kill(pid, 0) != 0 && errno == ESRCH); });
}

void remove_own_link_files_at_exit() {
  static const bool registered = std::atexit(remove_own_link_files) == 0;
  static_cast<void>(registered);
}

void accept_links_as_worker() {
  static bool done = false;
  if (done) return;
  done = true;
  // A result written to a link whose master has ended is no reason to die
  // by a signal: libpvm3 sends it through the daemon instead, and the next
  // receive takes the report of the master's end.
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &action, nullptr);
  remove_own_link_files_at_exit();
}

std::int32_t ask_direct_route() {
  if (asked) return 0;
  remove_stale_link_files();
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &action, nullptr);
  remove_own_link_files_at_exit();
  const int previous = pvm_setopt(PvmRoute, PvmRouteDirect);
  if (previous < 0) return previous;
  asked = true;
  return 0;
}

bool direct_route_asked() {
  return asked;
}

}  // namespace communicate
