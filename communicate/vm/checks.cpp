// Is a virtual machine ready for this process: the checks that come before
// the first call into libpvm3, the worker program as a spawn request names
// it, the variables handed to the workers, and the users that share the
// one virtual machine of a process.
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

#include "core/guard.h"
#include "core/tasks.h"
#include "platform/files.h"
#include "vm/private_vm.h"

namespace communicate {
namespace {

// libpvm3 prints its own error messages, on standard error, unless told
// not to: every process of the library is quiet from its start, before
// any call into libpvm3 (the library says every failure once, in its
// words). pvm_setopt enrols nothing.
const bool pvm_quiet_from_the_start = (quiet_pvm_errors(), true);

// The virtual machine this process uses: how many users prepare_vm has
// given it (pools open on it; the master, for its whole run), and which
// one.
struct VmInUse {
  int users = 0;
  bool private_vm = false;
  std::optional<std::string> hostfile;
  // This process has had the running daemon (libpvm3 keeps it for good);
  // it enrols at its first call that needs the daemon (a spawn), so that
  // what the master printed before is out while it waits for a slow one.
  bool joined_running = false;
};

VmInUse& in_use() {
  static VmInUse vm;
  return vm;
}

// PVM_TMP as libpvm3 reads it.
std::string pvm_tmp() {
  const char* tmp = std::getenv("PVM_TMP");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// The daemon's address file: pvmd.<uid>, with ".<PVM_VMID>" when that is set.
std::string daemon_file() {
  std::string file = pvm_tmp() + "/pvmd." + std::to_string(::getuid());
  const char* vmid = std::getenv("PVM_VMID");
  if (vmid != nullptr && *vmid != '\0') file += std::string(".") + vmid;
  return file;
}

// The first line of a file, empty when it cannot be read.
std::string first_line(const std::string& path) {
  const std::string text = read_text(path);
  return text.substr(0, text.find('\n'));
}

// Whether a stream socket at `path` takes a connection.
bool socket_answers(const std::string& path) {
  sockaddr_un address{};
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const platform::FileHandle socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return false;
  int rc = 0;
  do {
    rc = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool valid_variable_name(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  for (const char c : name) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letter && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

// How to get a daemon: start one, or ask for a private virtual machine.
std::string how_to_start(VmCaller caller) {
  return std::string("start one (pvmd HOSTFILE &, or the pvm console), or ") +
         (caller == VmCaller::master
              ? "run with --vm to start a private virtual machine for this run"
              : "give the pool the setting vm = private to start a private virtual machine "
                "for it");
}

// The relative hostfile of `request` taken from the working directory.
Status resolve_hostfile(VmRequest& request) {
  if (!request.hostfile || request.hostfile->starts_with('/')) return {};
  const std::string cwd = working_directory();
  if (cwd.empty()) {
    return {StatusCode::vm_failed,
            setting_words(request.caller, VmSetting::hostfile, *request.hostfile) +
                ": the working directory is unknown (" + std::strerror(errno) + ")"};
  }
  request.hostfile = cwd + "/" + *request.hostfile;
  return {};
}

// Whether `request` asks for the virtual machine that is in use, or, when
// it has users, for another one, which this process cannot reach as well;
// nor can it, once it has been enrolled, a virtual machine of another
// PVM_TMP (libpvm3 keeps the first).
Status check_sharing(const VmRequest& request) {
  const VmInUse& vm = in_use();
  const bool private_vm = request.private_vm || request.hostfile;
  if (vm.users == 0) {
    if (private_vm && vm.joined_running) {
      return {StatusCode::busy,
              "this program has been connected to the virtual machine running for this "
              "user, and libpvm3 reaches no other in the same process: ask for that one "
              "again, or start a private one in a new process"};
    }
    if (!private_vm && private_vm_started_before()) {
      return {StatusCode::busy,
              "this program has had a private virtual machine, and libpvm3 reaches no other "
              "kind in the same process: ask for a private one again, or reach the one "
              "running for this user from a new process"};
    }
    return {};
  }
  if (private_vm == vm.private_vm && request.hostfile == vm.hostfile) return {};
  std::string used = !vm.private_vm ? "the virtual machine running for this user"
                     : vm.hostfile  ? "a private virtual machine of the hosts of " + *vm.hostfile
                                    : "a private virtual machine";
  return {StatusCode::busy,
          "this program uses " + used + " already, and a process reaches one virtual machine " +
              "only: ask for the same one (the settings vm and hostfile), or close what uses " +
              "it first"};
}

// TORVO_OUT for the workers of a pool or of a private virtual machine when
// the program has none: kDefaultOutputDirectory in the working directory,
// made here, and said when it is new (once a process: a directory left by
// an earlier run is taken silently). The master on a running virtual
// machine keeps its ways: its workers stop and say which variable they lack.
Status default_output_directory(const VmRequest& request) {
  if (std::getenv(kWorkerVariables[0]) != nullptr) return {};
  if (request.caller == VmCaller::master && !request.private_vm && !request.hostfile) return {};
  const std::string cwd = working_directory();
  const std::string dir = cwd + "/" + kDefaultOutputDirectory;
  struct stat st {};
  int error = 0;
  bool made = false;
  if (cwd.empty()) {
    error = errno;
  } else if (::mkdir(dir.c_str(), 0700) == 0) {
    made = true;
  } else if (errno != EEXIST) {
    error = errno;
  } else if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = ENOTDIR;
  }
  if (error != 0) {
    return {
        StatusCode::worker_environment,
        std::string(kWorkerVariables[0]) + " is not set, and the directory " + dir +
            " for the workers' task output files cannot be made there: " + std::strerror(error) +
            "; set " + kWorkerVariables[0] + " to a directory the workers can write"};
  }
  if (::setenv(kWorkerVariables[0], dir.c_str(), 1) != 0) {
    return {StatusCode::worker_environment,
            std::string("cannot set ") + kWorkerVariables[0] + ": " + std::strerror(errno)};
  }
  static bool said = false;
  if (made && !said) {
    said = true;
    say(std::string(kWorkerVariables[0]) +
        " is not set: the workers write their task output "
        "files into " +
        dir);
  }
  return {};
}

}  // namespace

std::string read_text(const std::string& path) {
  const platform::FileHandle file(platform::open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!file.valid() || platform::read_all(file.get(), text) != 0) return {};
  return text;
}

std::string working_directory() {
  std::array<char, 4096> cwd{};
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return {};
  return cwd.data();
}

std::string setting_words(VmCaller caller, VmSetting setting, std::string_view value) {
  const bool master = caller == VmCaller::master;
  std::string name;
  switch (setting) {
    case VmSetting::vm:
      name = master ? "--vm" : "the private virtual machine";
      break;
    case VmSetting::hostfile:
      name = master ? "--hostfile" : "the setting hostfile";
      break;
    case VmSetting::exports:
      name = master ? "--export" : "the setting exports";
      break;
  }
  if (value.empty()) return name;
  return master ? name + " " + std::string(value) : name + " (" + std::string(value) + ")";
}

Status check_root() {
  if (::geteuid() != 0) return {};
  const char* allow = std::getenv("PVM_ALLOW_ROOT");
  if (allow != nullptr && *allow != '\0') return {};
  return {StatusCode::root_not_allowed,
          "running as root, and PVM refuses root unless PVM_ALLOW_ROOT is set: run as "
          "another user, or export PVM_ALLOW_ROOT=1 (for this program and every pvmd)"};
}

Status check_daemon(VmCaller caller) {
  const std::string file = daemon_file();
  const std::string where = "PVM_TMP=" + pvm_tmp();
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    return {StatusCode::no_daemon, "no PVM daemon is running for this user with " + where +
                                       " (no " + file + "): " + how_to_start(caller)};
  }
  // The address is the path of the daemon's socket (a build of PVM that
  // writes a network address instead is left to libpvm3 to judge).
  const std::string address = first_line(file);
  if (address.starts_with('/') && !socket_answers(address)) {
    return {StatusCode::no_daemon,
            "the PVM daemon of this user with " + where + " does not answer (" + file +
                " is left from a daemon that ended): remove that file and " + how_to_start(caller)};
  }
  return {};
}

Status resolve_program(std::string& program) {
  if (program.find('/') == std::string::npos) return {};  // a name PVM looks up on ep=
  std::string path = program;
  if (!path.starts_with('/')) {
    const std::string cwd = working_directory();
    if (cwd.empty()) {
      return {StatusCode::bad_settings, "worker program " + program +
                                            ": the working directory is unknown (" +
                                            std::strerror(errno) + ")"};
    }
    path = cwd + "/" + path;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::access(path.c_str(), X_OK) != 0) {
      return {StatusCode::bad_settings,
              "worker program " + program + ": no executable file " + path +
                  " (a relative path is taken from the working directory; a bare name "
                  "is looked up on the hosts' ep= path)"};
    }
  }
  if (path.size() > 4095) {
    return {StatusCode::bad_settings,
            "worker program " + program + ": path longer than 4095 characters"};
  }
  program = path;
  return {};
}

Status export_to_workers(std::span<const std::string> names, VmCaller caller) {
  std::vector<std::string> wanted;
  for (const std::string& name : names) {
    if (!valid_variable_name(name)) {
      return {StatusCode::bad_settings,
              setting_words(caller, VmSetting::exports, name) + ": not a variable name"};
    }
    if (std::getenv(name.c_str()) == nullptr) {
      return {StatusCode::bad_settings, setting_words(caller, VmSetting::exports, name) +
                                            ": the variable is not set in this environment"};
    }
    wanted.push_back(name);
  }
  for (const char* name : kWorkerVariables) {
    if (std::getenv(name) != nullptr) wanted.emplace_back(name);
  }
  const char* current = std::getenv("PVM_EXPORT");
  std::string list = current != nullptr ? current : "";
  for (const std::string& name : wanted) {
    // PVM_EXPORT is a list separated by ":" (or blanks).
    bool listed = false;
    std::size_t at = 0;
    while (at <= list.size() && !listed) {
      const std::size_t end = std::min(list.find_first_of(": ", at), list.size());
      listed = std::string_view(list).substr(at, end - at) == name;
      at = end + 1;
    }
    if (listed) continue;
    if (!list.empty()) list += ':';
    list += name;
  }
  if (!list.empty() && ::setenv("PVM_EXPORT", list.c_str(), 1) != 0) {
    return {StatusCode::bad_settings,
            std::string("cannot set PVM_EXPORT: ") + std::strerror(errno)};
  }
  return {};
}

Status resolve_paths(VmRequest& request, std::string& program) {
  if (Status s = resolve_program(program); !s) return s;
  return resolve_hostfile(request);
}

Status prepare_vm(const VmRequest& given, std::string& program) {
  // A termination signal during the start ends the process by it, at the
  // safe points of the waits, with nothing left; in a guarded master the
  // guard is in place already.
  const PoolCallGuard guard;
  static_cast<void>(pvm_quiet_from_the_start);
  quiet_pvm_errors();
  VmRequest request = given;
  if (Status s = check_root(); !s) return s;
  if (Status s = resolve_paths(request, program); !s) return s;
  if (Status s = check_sharing(request); !s) return s;
  if (Status s = export_to_workers(request.exports, request.caller); !s) return s;
  VmInUse& vm = in_use();
  const bool private_vm = request.private_vm || request.hostfile;
  if (vm.users == 0) {
    if (private_vm) {
      if (Status s = start_private_vm(request, program); !s) return s;
    } else {
      if (Status s = check_daemon(request.caller); !s) return s;
      vm.joined_running = true;
    }
    vm.private_vm = private_vm;
    vm.hostfile = request.hostfile;
  }
  // Once nothing else stands in the way: a refused run makes no directory.
  Status output = default_output_directory(request);
  if (output) output = export_to_workers({}, request.caller);
  if (!output) {
    if (vm.users == 0 && private_vm) abandon_private_vm();
    return output;
  }
  ++vm.users;
  end_if_signalled();
  return {};
}

void release_vm() {
  VmInUse& vm = in_use();
  if (vm.users == 0) return;
  if (--vm.users > 0) return;
  // A pool's stop notices leave before anything else; the workers of a
  // private virtual machine end with them before it is halted.
  if (vm.private_vm) release_private_vm();
}

}  // namespace communicate
