// Is a virtual machine ready for this process: the checks that come before
// the first call into libpvm3, the worker program as a spawn request names
// it, and the variables handed to the workers.
#include "communicate/vm.h"

#include <fcntl.h>
#include <pvm3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "internal/vm.h"
#include "platform/files.h"

namespace communicate {
namespace {

// PVM_TMP as libpvm3 reads it.
std::string pvm_tmp() {
  // An empty PVM_TMP is treated like an unset one, so both fall back to /tmp.
  const char* tmp = std::getenv("PVM_TMP");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// The daemon's address file: pvmd.<uid>, with ".<PVM_VMID>" when that is set.
std::string daemon_file() {
  // For example, with uid 1000, PVM_TMP unset and PVM_VMID=a, this gives /tmp/pvmd.1000.a.
  std::string file = pvm_tmp() + "/pvmd." + std::to_string(::getuid());
  const char* vmid = std::getenv("PVM_VMID");
  if (vmid != nullptr && *vmid != '\0') file += std::string(".") + vmid;
  return file;
}

// The first line of a file, empty when it cannot be read.
std::string first_line(const std::string& path) {
  const std::string text = read_text(path);
  // When there is no newline, find returns npos and substr keeps the whole text; an empty or
  // unreadable file gives an empty line.
  return text.substr(0, text.find('\n'));
}

// Whether a stream socket at `path` takes a connection.
bool socket_answers(const std::string& path) {
  sockaddr_un address{};
  // sun_path must hold the path and its terminating NUL, which the memcpy below copies too. A path
  // that would fill the buffer is refused rather than cut short.
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const platform::FileHandle socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return false;
  int rc = 0;
  // Only EINTR is retried. Any other failure, such as a refused connection or a missing socket
  // file, counts as a daemon that does not answer.
  do {
    rc = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// Accepts shell-style ASCII names made of letters, digits and underscores that do not start with a
// digit: "_X1" passes, "2X" and "A-B" do not.
bool valid_variable_name(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  for (const char c : name) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letter && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

// Every check returns a default VmCheck on success, which callers take as ready; this builds the
// failing kind.
VmCheck problem(VmStatus status, std::string text) {
  return {status, std::move(text)};
}

}  // namespace

std::string read_text(const std::string& path) {
  const platform::FileHandle file(platform::open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  // An open failure and a read error both give an empty string, so callers cannot tell an empty
  // file from a missing one.
  if (!file.valid() || platform::read_all(file.get(), text) != 0) return {};
  return text;
}

std::string working_directory() {
  std::array<char, 4096> cwd{};
  // getcwd fails when the path needs more than 4095 characters or the directory is gone. The empty
  // result signals this, and errno is left for the caller's strerror.
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return {};
  return cwd.data();
}

VmCheck check_root() {
  // Only the effective uid is checked: any other user passes.
  if (::geteuid() != 0) return {};
  const char* allow = std::getenv("PVM_ALLOW_ROOT");
  // Any non-empty value allows root, even "0".
  if (allow != nullptr && *allow != '\0') return {};
  return problem(VmStatus::root_not_allowed,
                 "running as root, and PVM refuses root unless PVM_ALLOW_ROOT is set: run as "
                 "another user, or export PVM_ALLOW_ROOT=1 (for this program and every pvmd)");
}

VmCheck check_daemon() {
  const std::string file = daemon_file();
  const std::string where = "PVM_TMP=" + pvm_tmp();
  const std::string start =
      "start one (pvmd HOSTFILE &, or the pvm console), or run with --vm "
      "to start a private virtual machine for this run";
  struct stat st {};
  // Any stat failure, not only a missing file, is reported as no daemon.
  if (::stat(file.c_str(), &st) != 0) {
    return problem(VmStatus::no_daemon, "no PVM daemon is running for this user with " + where +
                                            " (no " + file + "): " + start);
  }
  // The address is the path of the daemon's socket (a build of PVM that
  // writes a network address instead is left to libpvm3 to judge).
  const std::string address = first_line(file);
  // The socket is probed only for an absolute address. An empty first line, from an unreadable
  // file, passes and is left to libpvm3.
  if (address.starts_with('/') && !socket_answers(address)) {
    return problem(VmStatus::no_daemon,
                   "the PVM daemon of this user with " + where + " does not answer (" + file +
                       " is left from a daemon that ended): remove that file and " + start);
  }
  return {};
}

VmCheck resolve_program(std::string& program) {
  // `program` is rewritten only on success; on failure it keeps the value it came with.
  if (program.find('/') == std::string::npos) return {};  // a name PVM looks up on ep=
  std::string path = program;
  // An absolute path is not checked for existence, only for length. A relative "bin/w" in /home/u
  // becomes /home/u/bin/w and must be an executable regular file.
  if (!path.starts_with('/')) {
    const std::string cwd = working_directory();
    if (cwd.empty()) {
      return problem(VmStatus::bad_program, "worker program " + program +
                                                ": the working directory is unknown (" +
                                                std::strerror(errno) + ")");
    }
    path = cwd + "/" + path;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::access(path.c_str(), X_OK) != 0) {
      return problem(VmStatus::bad_program,
                     "worker program " + program + ": no executable file " + path +
                         " (a relative path is taken from the working directory; a bare name "
                         "is looked up on the hosts' ep= path)");
    }
  }
  // The limit applies both to a path made from the working directory and to one given absolute.
  if (path.size() > 4095) {
    return problem(VmStatus::bad_program,
                   "worker program " + program + ": path longer than 4095 characters");
  }
  program = path;
  return {};
}

// Each requested name must be valid and set. The first bad name returns before PVM_EXPORT is
// touched.
VmCheck export_to_workers(std::span<const std::string> names) {
  std::vector<std::string> wanted;
  for (const std::string& name : names) {
    if (!valid_variable_name(name)) {
      return problem(VmStatus::bad_export, "--export " + name + ": not a variable name");
    }
    if (std::getenv(name.c_str()) == nullptr) {
      return problem(VmStatus::bad_export,
                     "--export " + name + ": the variable is not set in this environment");
    }
    wanted.push_back(name);
  }
  // Each of these is added only when it is set in this environment.
  for (const char* name : kWorkerVariables) {
    if (std::getenv(name) != nullptr) wanted.emplace_back(name);
  }
  const char* current = std::getenv("PVM_EXPORT");
  std::string list = current != nullptr ? current : "";
  for (const std::string& name : wanted) {
    // PVM_EXPORT is a list separated by ":" (or blanks).
    bool listed = false;
    std::size_t at = 0;
    // The <= lets the empty field after a trailing separator be compared, and end + 1 steps past
    // the end to stop. With list "A:B" and name "B", the first field is "A", then at = 2 and the
    // field "B" matches.
    while (at <= list.size() && !listed) {
      const std::size_t end = std::min(list.find_first_of(": ", at), list.size());
      listed = std::string_view(list).substr(at, end - at) == name;
      at = end + 1;
    }
    if (listed) continue;
    // Because an added name is then in the list, a name that is wanted twice is appended only
    // once.
    if (!list.empty()) list += ':';
    list += name;
  }
  // When the list stays empty, setenv is skipped, so an unset PVM_EXPORT stays unset.
  if (!list.empty() && ::setenv("PVM_EXPORT", list.c_str(), 1) != 0) {
    return problem(VmStatus::bad_export,
                   std::string("cannot set PVM_EXPORT: ") + std::strerror(errno));
  }
  return {};
}

VmCheck resolve_paths(VmRequest& request, std::string& program) {
  if (VmCheck c = resolve_program(program); !c.ready()) return c;
  // A relative hostfile is joined to the working directory: "hosts" in /home/u becomes
  // /home/u/hosts. Whether that file exists is not checked here.
  if (request.hostfile && !request.hostfile->starts_with('/')) {
    const std::string cwd = working_directory();
    if (cwd.empty()) {
      return problem(VmStatus::bad_hostfile, "--hostfile " + *request.hostfile +
                                                 ": the working directory is unknown (" +
                                                 std::strerror(errno) + ")");
    }
    request.hostfile = cwd + "/" + *request.hostfile;
  }
  return {};
}

void quiet_pvm_errors() {
  // With PvmAutoErr at 0, libpvm3 no longer prints its own error messages.
  pvm_setopt(PvmAutoErr, 0);
}

// The root check, the program path and the exports all come before any daemon is started or
// probed, so a bad setting starts nothing. PVM errors are silenced only once everything has
// succeeded.
VmCheck prepare_vm(const VmRequest& request, std::string& program) {
  if (VmCheck c = check_root(); !c.ready()) return c;
  if (VmCheck c = resolve_program(program); !c.ready()) return c;
  if (VmCheck c = export_to_workers(request.exports); !c.ready()) return c;
  // A hostfile alone also asks for a private virtual machine.
  if (request.private_vm || request.hostfile) {
    if (VmCheck c = start_private_vm(request, program); !c.ready()) return c;
  } else if (VmCheck c = check_daemon(); !c.ready()) {
    return c;
  }
  quiet_pvm_errors();
  return {};
}

}  // namespace communicate
