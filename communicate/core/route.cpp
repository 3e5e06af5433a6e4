// Direct task-to-task links and their socket files (core/route.h).
//
// libpvm3 names a link's socket file "pvmtmp<pid>.<n>" in PVM_TMP; the
// daemon's own socket has a name of the same form. Which of them are in use
// is read from the kernel, not guessed from the pid in the name (a daemon
// and its tasks may live in another pid namespace than the master, as on
// the multi-host test bed, where such a pid looks like no process at all):
// /proc/net/unix lists every Unix-domain socket of this network namespace
// that is open, with the path it is bound to (an accepted socket shows its
// listener's path), and /proc/self/fd names the sockets of this process.
// - A file is in use while some open socket shows its path; one that none
//   shows is left from a process that ended (its sockets went with it), and
//   is removed. The file the daemon's address file names is never touched.
// - A process's own files are the paths its open sockets show, read at its
//   exit, before the sockets close.
// Without /proc nothing is removed.
#include "core/route.h"

#include <dirent.h>
#include <pvm3.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

namespace communicate {
namespace {

bool asked = false;

constexpr std::string_view kPrefix = "pvmtmp";

bool link_name(std::string_view name) {
  return name.starts_with(kPrefix) && name.size() > kPrefix.size();
}

std::string base_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The open Unix-domain sockets of this network namespace bound to a path
// whose name is that of a link: the path and the socket's inode. False
// when /proc cannot be read.
struct BoundSocket {
  std::string path;
  unsigned long inode = 0;
};
bool bound_link_sockets(std::vector<BoundSocket>& out) {
  std::ifstream table("/proc/net/unix");
  if (!table) return false;
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, st, path;
    unsigned long inode = 0;
    if (!(fields >> num >> refs >> protocol >> flags >> type >> st >> inode)) continue;
    if (!(fields >> path) || path.empty() || path[0] != '/') continue;
    if (link_name(base_name(path))) out.push_back({path, inode});
  }
  return true;
}

// The inodes of this process's open sockets.
std::set<unsigned long> own_socket_inodes() {
  std::set<unsigned long> inodes;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return inodes;
  while (const dirent* e = ::readdir(d)) {
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    char target[64] = {};
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view text(target, static_cast<std::size_t>(n));
    if (!text.starts_with("socket:[")) continue;
    inodes.insert(std::strtoul(target + 8, nullptr, 10));
  }
  ::closedir(d);
  return inodes;
}

// The socket the daemon's address file names (pvmd.<uid>, with
// ".<PVM_VMID>" when that is set), or "".
std::string daemon_socket() {
  std::string file = pvm_tmp_directory() + "/pvmd." + std::to_string(::getuid());
  const char* vmid = std::getenv("PVM_VMID");
  if (vmid != nullptr && *vmid != '\0') file += std::string(".") + vmid;
  std::ifstream in(file);
  std::string address;
  std::getline(in, address);
  return address;
}

// Removes `path` when it is a socket of this user.
bool remove_socket_file(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
    return false;
  }
  return ::unlink(path.c_str()) == 0;
}

void remove_own_link_files() {
  std::vector<BoundSocket> bound;
  if (!bound_link_sockets(bound)) return;
  const std::set<unsigned long> own = own_socket_inodes();
  const std::string daemon = daemon_socket();
  for (const BoundSocket& b : bound) {
    if (own.contains(b.inode) && b.path != daemon) remove_socket_file(b.path);
  }
}

}  // namespace

std::string pvm_tmp_directory() {
  const char* tmp = std::getenv("PVM_TMP");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

std::int32_t remove_stale_link_files() {
  std::vector<BoundSocket> bound;
  if (!bound_link_sockets(bound)) return 0;
  std::set<std::string> in_use;
  for (const BoundSocket& b : bound) in_use.insert(base_name(b.path));
  const std::string dir = pvm_tmp_directory();
  const std::string daemon = base_name(daemon_socket());
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  std::int32_t removed = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!link_name(name) || in_use.contains(name) || name == daemon) continue;
    if (remove_socket_file(dir + "/" + name)) ++removed;
  }
  ::closedir(d);
  return removed;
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
