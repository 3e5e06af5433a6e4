// The private virtual machine of one process: its PVM_TMP, its hostfile,
// its master pvmd (a child of this process), the wait for its hosts, and
// its halt.
//
// The master pvmd runs in a process group of its own under a keeper, a
// child of this process that ends the daemon and removes the directory when
// this process ends in any way (killed outright, or at once by a second
// signal), or when a termination signal reaches it too (a batch system's
// cancel signals every process of the job, the daemon among them). The
// halt goes through PVM when it must (pvm_halt: every pvmd of the virtual
// machine kills its tasks and ends): at the end of a run, where the
// workers first end with their stop notice, and where other hosts' daemons
// must hear of it. Then, or else at once, the keeper ends the daemon's
// process group, which holds this host's tasks. A halting pvmd sends
// SIGTERM to its tasks, this process among them: the signal is ignored
// while the halt runs.
//
// Every wait of the start (the keeper's report, the daemon's address file,
// the hosts joining) looks for a termination signal between short slices,
// and the daemon's log for a host that cannot join: pvmd drops a host whose
// name it cannot resolve (readhostfile() ... can't gethostbyname), reports
// a refused start (startack() host ...) after the starter's own words
// (stderr@HOST: ...), and, where this host's name resolves to a loopback
// address, starts no other host at all.
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pvm3.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>

#include "communicate/communicate.h"
#include "communicate/vm.h"
#include "core/guard.h"
#include "core/pvm_descriptors.h"
#include "core/receive.h"
#include "core/tasks.h"
#include "platform/files.h"
#include "vm/private_vm.h"

#ifndef COMMUNICATE_INSTALL_BINDIR
#error "COMMUNICATE_INSTALL_BINDIR must name the directory of the installed programs"
#endif
#ifndef COMMUNICATE_BUILD_BINDIR
#error "COMMUNICATE_BUILD_BINDIR must name the build tree's directory of programs"
#endif
#if !defined(COMMUNICATE_RELATIVE_BINDIR) || !defined(COMMUNICATE_RELATIVE_LIBDIR)
#error "COMMUNICATE_RELATIVE_BINDIR and _LIBDIR must give the install's bin and lib directories"
#endif

namespace communicate {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kJoinWait = std::chrono::seconds(60);    // for every host to join
constexpr auto kDaemonWait = std::chrono::seconds(15);  // for the master pvmd's address file
constexpr auto kHaltWait = std::chrono::seconds(5);     // for the pvmd to end after the halt
// The same after a termination signal: the process may have only a few
// seconds before SIGKILL (Slurm's KillWait), and the daemon, halting,
// waits for other hosts' daemons that the same cancel may have ended.
constexpr auto kSignalHaltWait = std::chrono::seconds(1);
constexpr auto kWorkersEndWait = std::chrono::seconds(5);  // for the workers to take their stop
constexpr auto kSlice = std::chrono::milliseconds(20);     // between looks at a wait's end

struct OwnVm {
  std::string tmp;  // its PVM_TMP; empty when none runs
  // The PVM_TMP of the first private virtual machine of the process:
  // libpvm3 keeps the PVM_TMP it first enrolled with, so every later one
  // has it too.
  std::string first_tmp;
  bool reached = false;  // libpvm3 has looked for a daemon in first_tmp
  // PVM_TMP and PVM_VMID as they were before, put back at the halt.
  std::optional<std::string> old_tmp;
  std::optional<std::string> old_vmid;
  pid_t keeper = -1;         // the keeper process, the master pvmd's parent
  pid_t daemon = -1;         // the master pvmd
  bool at_exit = false;      // the halt at exit is registered
  bool enrolled = false;     // this process is a task of it (pvm_mytid)
  bool other_hosts = false;  // hosts other than this one have joined it
  VmCaller caller = VmCaller::pool;
};

OwnVm& own_vm() {
  static OwnVm vm;
  return vm;
}

// Halts the virtual machine; with `let_tasks_end` after the other tasks
// have ended (at most 5 s), as at the end of a run, where the workers
// finish with their stop notice. Returns whether this process was enrolled
// in it.
bool halt(bool let_tasks_end);

// A termination signal noted by the library's handlers ends the process
// now (its private virtual machine halted); between, a slice of waiting.
void wait_a_slice() {
  end_if_signalled();
  std::this_thread::sleep_for(kSlice);
  end_if_signalled();
}

// The message of a line of a pvmd log or output, without the
// "[t80040000] 12/13 07:52:10 " or "[pvmd pid123] ..." in front.
std::string_view log_message(std::string_view line) {
  if (!line.starts_with('[')) return line;
  std::size_t at = line.find("] ");
  for (int field = 0; field < 2 && at != std::string_view::npos; ++field) {
    at = line.find(' ', at + 2);
  }
  return at == std::string_view::npos ? std::string_view() : line.substr(at + 1);
}

// The messages of a pvmd log, in order.
std::vector<std::string> log_messages(std::string_view text) {
  std::vector<std::string> messages;
  while (!text.empty()) {
    const std::size_t nl = std::min(text.find('\n'), text.size());
    const std::string_view message = log_message(text.substr(0, nl));
    if (!message.empty()) messages.emplace_back(message);
    text.remove_prefix(std::min(nl + 1, text.size()));
  }
  return messages;
}

// Text of a log, at most 200 characters.
std::string clipped(std::string text) {
  if (text.size() > 200) text = text.substr(0, 200) + "...";
  return text;
}

// Why pvmd did not start, from its output: its last message that says
// something (not its own exit, not the name of its socket).
std::string daemon_said(const std::string& output) {
  const std::vector<std::string> messages = log_messages(output);
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    if (m->starts_with("pvmbailout(") || m->starts_with("/")) continue;
    return clipped(*m);
  }
  return "it said nothing";
}

// The install's bin directory as seen from the shared library that holds
// this code: <prefix>/<libdir>/libcommunicate.so gives <prefix>/<bindir>;
// empty when the code is linked into the program itself.
std::string bin_beside_library() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&bin_beside_library), &info) == 0 ||
      info.dli_fname == nullptr) {
    return {};
  }
  const std::string file = info.dli_fname;
  const std::string dir = file.substr(0, file.rfind('/'));
  const std::string libdir = std::string("/") + COMMUNICATE_RELATIVE_LIBDIR;
  if (file.find(".so") == std::string::npos || !dir.ends_with(libdir)) return {};
  return dir.substr(0, dir.size() - libdir.size()) + "/" + COMMUNICATE_RELATIVE_BINDIR;
}

// The directories where the installed worker programs and pvm-srun are:
// this program's own (the installed master, or build/bin), the install's
// bin directory (beside the shared library, and as built), and in the
// build tree its bin directory; each once, and only those that are there.
std::vector<std::string> program_directories() {
  std::vector<std::string> dirs;
  std::array<char, 4096> path{};
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n > 0) {
    const std::string exe(path.data(), static_cast<std::size_t>(n));
    dirs.push_back(exe.substr(0, exe.rfind('/')));
  }
  for (const std::string& dir : {bin_beside_library(), std::string(COMMUNICATE_INSTALL_BINDIR),
                                 std::string(COMMUNICATE_BUILD_BINDIR)}) {
    struct stat st {};
    if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  }
  return dirs;
}

// Whether process `pid` runs (the keeper reaps the daemon at once).
bool running(pid_t pid) {
  return pid > 0 && ::kill(pid, 0) == 0;
}

// Reaps `pid` when it has ended; true then.
bool ended(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

// The keeper: a child of this process that starts the master pvmd, waits,
// and on the first of SIGTERM, SIGINT or SIGHUP (a halt, or a batch
// system's cancel, which signals every process of the job) or this
// process's end (its parent-death signal) ends the daemon's process group,
// TERM then KILL, removes the directory and exits. So the directory goes
// also when this process cannot remove it itself: killed outright, or
// ended at once by a second signal. The daemon's pid goes to `report`.
[[noreturn]] void keep(pid_t master, const std::string& tmp, const std::string& hostfile,
                       const std::string& log, const std::string& starter, int report) {
  ::setpgid(0, 0);
  // Nothing of the master's stays open here (a pipe its reader waits on to
  // end, a file of the run): standard descriptors on /dev/null, the report
  // pipe on descriptor 3, every other one closed.
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null, fd);
  }
  if (report != 3) {
    ::dup2(report, 3);
    report = 3;
  }
  ::close_range(4, ~0U, 0);
  sigset_t wanted;
  sigemptyset(&wanted);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&wanted, sig);
  ::sigprocmask(SIG_BLOCK, &wanted, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  const pid_t daemon = ::getppid() == master ? ::fork() : -1;
  if (daemon == 0) {
    ::sigprocmask(SIG_UNBLOCK, &wanted, nullptr);
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    platform::FileHandle(report).close();
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in >= 0) ::dup2(in, STDIN_FILENO);
    if (out >= 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    }
    // The daemon and its tasks start with the default signal actions.
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGXFSZ, SIGPIPE}) ::signal(sig, SIG_DFL);
    if (!starter.empty()) ::setenv("PVM_RSH", starter.c_str(), 1);
    ::execlp("pvmd", "pvmd", hostfile.c_str(), static_cast<char*>(nullptr));
    std::fprintf(stderr, "cannot run pvmd: %s\n", std::strerror(errno));
    ::_exit(127);
  }
  const bool sent =
      platform::write_all(report, {reinterpret_cast<const char*>(&daemon), sizeof daemon}) == 0;
  platform::FileHandle(report).close();
  bool daemon_up = daemon > 0 && sent;
  for (int sig = 0; daemon_up;) {
    if (::sigwait(&wanted, &sig) != 0) break;
    if (sig != SIGCHLD) break;
    // The daemon ended (halted): the directory stays for the master,
    // which reads its log or removes it, until it ends or says so.
    if (ended(daemon)) {
      while (::sigwait(&wanted, &sig) == 0 && sig == SIGCHLD) {
      }
      daemon_up = false;
    }
  }
  if (daemon > 0) {
    ::kill(-daemon, SIGTERM);
    for (int i = 0; i < 100 && !ended(daemon); ++i) ::usleep(10000);
    ::kill(-daemon, SIGKILL);
    ended(daemon);
  }
  std::error_code ec;
  fs::remove_all(tmp, ec);
  ::_exit(0);
}

Status failed(std::string text) {
  const VmCaller caller = own_vm().caller;
  abandon_private_vm();
  return {StatusCode::vm_failed, setting_words(caller, VmSetting::vm) + ": " + std::move(text)};
}

// Runs `argv` and returns its standard output; empty (and `ok` false) when it fails.
std::string output_of(const std::vector<std::string>& argv, bool& ok) {
  ok = false;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  platform::FileHandle reading(out[0]);
  platform::FileHandle writing(out[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::dup2(writing.get(), STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  writing.close();
  std::string text;
  static_cast<void>(platform::read_all(reading.get(), text));
  reading.close();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return text;
}

// The host names of a hostfile: every line that names a host to start now
// (not a "*" defaults line, not a "&" host added later, not a comment).
std::vector<std::string> hostfile_hosts(const std::string& text) {
  std::vector<std::string> hosts;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = std::string_view(text).substr(at, end - at);
    at = end + 1;
    line = line.substr(0, line.find('#'));
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) continue;
    line.remove_prefix(first);
    if (line.front() == '*' || line.front() == '&') continue;
    hosts.emplace_back(line.substr(0, line.find_first_of(" \t\r")));
  }
  return hosts;
}

// The Slurm allocation's nodes, through scontrol; empty when not in one.
std::optional<std::vector<std::string>> slurm_hosts(std::string& problem) {
  const char* list = std::getenv("SLURM_JOB_NODELIST");
  if (list == nullptr || *list == '\0') return std::nullopt;
  bool ok = false;
  const std::string text = output_of({"scontrol", "show", "hostnames", list}, ok);
  std::vector<std::string> hosts = hostfile_hosts(text);
  if (!ok || hosts.empty()) {
    problem = std::string("cannot expand SLURM_JOB_NODELIST=") + list +
              " with scontrol show hostnames (is slurm-client installed?)";
    return std::vector<std::string>{};
  }
  return hosts;
}

std::string own_host_name() {
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return {};
  return name.data();
}

// The addresses `name` resolves to (none when it does not).
std::vector<std::string> addresses_of(const std::string& name) {
  std::vector<std::string> addresses;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (name.empty() || ::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return addresses;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    std::array<char, NI_MAXHOST> text{};
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text.data(), text.size(), nullptr, 0,
                      NI_NUMERICHOST) == 0) {
      addresses.emplace_back(text.data());
    }
  }
  ::freeaddrinfo(found);
  return addresses;
}

// The hosts of `wanted` other than this one: pvmd takes a line that names
// this host (its name, its short name, another name of its address) for
// itself.
std::vector<std::string> other_hosts(const std::vector<std::string>& wanted) {
  const std::string self = own_host_name();
  const std::string self_short = self.substr(0, self.find('.'));
  const std::vector<std::string> own_addresses = addresses_of(self);
  std::vector<std::string> others;
  for (const std::string& name : wanted) {
    if (name == self || name == self_short) continue;
    bool same = false;
    for (const std::string& address : addresses_of(name)) {
      same = same ||
             std::find(own_addresses.begin(), own_addresses.end(), address) != own_addresses.end();
    }
    if (!same) others.push_back(name);
  }
  return others;
}

// Which of `others` are not among the hosts of the virtual machine.
std::vector<std::string> missing_hosts(const std::vector<std::string>& others) {
  int nhost = 0;
  int narch = 0;
  pvmhostinfo* hosts = nullptr;
  if (pvm_config(&nhost, &narch, &hosts) < 0 || hosts == nullptr) return others;
  std::vector<std::string> missing;
  for (const std::string& name : others) {
    bool found = false;
    for (int i = 0; i < nhost && !found; ++i) {
      found = hosts[i].hi_name != nullptr && name == hosts[i].hi_name;
    }
    if (!found) missing.push_back(name);
  }
  return missing;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += separator;
    text += item;
  }
  return text;
}

// What the starter of `host` said on its standard output or error (the
// hoster's "stderr@HOST: ..." lines), each text once.
std::vector<std::string> starter_said(const std::vector<std::string>& messages,
                                      const std::string& host) {
  std::vector<std::string> said;
  for (const std::string& m : messages) {
    for (const std::string& prefix : {"stderr@" + host + ": ", "stdout@" + host + ": "}) {
      if (!m.starts_with(prefix)) continue;
      std::string text = m.substr(prefix.size());
      if (text == "EOF" || text.empty()) continue;
      if (std::find(said.begin(), said.end(), text) == said.end()) said.push_back(clipped(text));
    }
  }
  return said;
}

// Why a host of `missing` cannot join, as the daemon's log says; empty
// while it says nothing of the kind.
std::string join_failure(const std::string& log, const std::vector<std::string>& missing) {
  if (missing.empty()) return {};
  const std::vector<std::string> messages = log_messages(log);
  const auto is_missing = [&](std::string_view name) {
    return std::find(missing.begin(), missing.end(), name) != missing.end();
  };
  for (const std::string& m : messages) {
    // "readhostfile() FILE LINE: HOST: can't gethostbyname"
    if (m.starts_with("readhostfile() ")) {
      const std::size_t at = m.find(": ");
      const std::size_t end = at == std::string::npos ? at : m.find(": ", at + 2);
      if (end == std::string::npos) continue;
      const std::string host = m.substr(at + 2, end - at - 2);
      if (!is_missing(host)) continue;
      const std::string reason = m.substr(end + 2);
      if (reason.find("gethostbyname") != std::string::npos) {
        return "host " + host +
               " cannot join the virtual machine: its name is unknown here (pvmd: " + reason + ")";
      }
      return "host " + host + " cannot join the virtual machine (pvmd: " + clipped(reason) + ")";
    }
    // "startack() host HOST expected version, got "PvmCantStart""
    if (m.starts_with("startack() host ")) {
      const std::string rest = m.substr(16);
      const std::string host = rest.substr(0, rest.find(' '));
      if (!is_missing(host)) continue;
      std::vector<std::string> reasons = starter_said(messages, host);
      const std::size_t blank = rest.find(' ');
      if (blank != std::string::npos) reasons.push_back("pvmd: " + clipped(rest.substr(blank + 1)));
      return "host " + host + " cannot join the virtual machine: its pvmd was not started (" +
             joined(reasons, "; ") + ")";
    }
    // "vm (127.0.0.1:43430) LINUX64 3.4.6": the master pvmd's own address.
    const std::size_t open = m.find(" (127.");
    if (open != std::string::npos && open > 0 && m.find(' ') == open) {
      const std::size_t colon = m.find(':', open);
      if (colon == std::string::npos) continue;
      return "this host's name " + m.substr(0, open) + " resolves to the loopback address " +
             m.substr(open + 2, colon - open - 2) + ", from which pvmd starts no other host (" +
             joined(missing, ", ") + "): map the name to this host's network address (/etc/hosts)";
    }
  }
  return {};
}

void halt_at_exit() {
  static_cast<void>(halt(true));
}

// Waits (bounded) until every other task of the virtual machine has
// ended, so that the workers finish with their stop notice (a worker still
// starting up takes it only once it is up) before the halt kills them.
void wait_for_other_tasks_to_end() {
  const TaskId self = pvm_mytid();
  const auto deadline = Clock::now() + kWorkersEndWait;
  for (;;) {
    int ntask = 0;
    pvmtaskinfo* tasks = nullptr;
    if (pvm_tasks(0, &ntask, &tasks) < 0 || tasks == nullptr) return;
    int others = 0;
    for (int i = 0; i < ntask; ++i) others += tasks[i].ti_tid != self ? 1 : 0;
    if (others == 0 || Clock::now() > deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Reads the daemon's pid from the keeper's report, looking for a
// termination signal between slices; -1 when none came.
pid_t daemon_from(int report) {
  pid_t daemon = -1;
  for (;;) {
    pollfd in{report, POLLIN, 0};
    const int ready = ::poll(&in, 1, static_cast<int>(kSlice.count()));
    if (ready < 0 && errno != EINTR) return -1;
    if (ready > 0) break;
    end_if_signalled();
  }
  const ssize_t got = platform::read_retrying(report, &daemon, sizeof daemon);
  return got == static_cast<ssize_t>(sizeof daemon) ? daemon : -1;
}

}  // namespace

bool private_vm_running() {
  return !own_vm().tmp.empty();
}

bool private_vm_started_before() {
  return own_vm().reached;
}

Status start_private_vm(const VmRequest& request, const std::string& program) {
  OwnVm& vm = own_vm();
  if (!vm.tmp.empty()) return {};
  // Signals that come during the start end the process, in a program that
  // is no guarded master too.
  const PoolCallGuard guard;
  quiet_pvm_errors();
  vm.caller = request.caller;
  const std::string vm_words = setting_words(request.caller, VmSetting::vm);

  // The hosts: a hostfile, else the Slurm allocation, else this host.
  std::string host_lines;
  std::vector<std::string> wanted;
  bool through_srun = false;
  if (request.hostfile) {
    const std::string hostfile_words =
        setting_words(request.caller, VmSetting::hostfile, *request.hostfile);
    const platform::FileHandle file(
        platform::open_retrying(request.hostfile->c_str(), O_RDONLY | O_CLOEXEC));
    const int error = file.valid() ? platform::read_all(file.get(), host_lines) : errno;
    if (error != 0) {
      return {StatusCode::vm_failed, hostfile_words + ": cannot read it: " + std::strerror(error)};
    }
    wanted = hostfile_hosts(host_lines);
    if (wanted.empty()) {
      return {StatusCode::vm_failed,
              hostfile_words + ": names no host (one host a line, PVM hostfile syntax)"};
    }
    if (!host_lines.empty() && host_lines.back() != '\n') host_lines += '\n';
  } else {
    std::string problem;
    if (auto nodes = slurm_hosts(problem)) {
      if (!problem.empty()) return {StatusCode::vm_failed, vm_words + ": " + problem};
      wanted = *nodes;
      for (const std::string& node : wanted) host_lines += node + "\n";
      through_srun = wanted.size() > 1;
    }
  }

  // ep= finds the worker program: the directories of the installed
  // programs (torvo among them), and the worker program's own when it is a
  // path.
  const std::vector<std::string> bins = program_directories();
  std::vector<std::string> eps = bins;
  if (program.starts_with('/')) {
    const std::string program_dir = program.substr(0, program.rfind('/'));
    if (!program_dir.empty() && std::find(eps.begin(), eps.end(), program_dir) == eps.end()) {
      eps.push_back(program_dir);
    }
  }
  const std::string ep = joined(eps, ":");
  const std::string wd = working_directory();
  for (const std::string& path : {ep, wd}) {
    if (path.empty() || path.find_first_of(" \t$#") != std::string::npos) {
      return {StatusCode::vm_failed,
              vm_words + ": the path '" + path +
                  "' is empty or holds a blank, '$' or '#', which a PVM hostfile cannot carry"};
    }
  }
  std::string starter;
  if (through_srun) {
    for (const std::string& dir : bins) {
      if (::access((dir + "/pvm-srun").c_str(), X_OK) == 0) {
        starter = dir + "/pvm-srun";
        break;
      }
    }
    if (starter.empty()) {
      return {StatusCode::vm_failed,
              vm_words + ": the starter pvm-srun for the other nodes of the Slurm allocation " +
                  "is in none of " + joined(bins, ", ")};
    }
  }

  // PVM_TMP: a new directory, mode 0700, short enough for the daemon's
  // socket name; the same name again for a later one of the process.
  if (vm.first_tmp.empty()) {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string base =
        tmpdir != nullptr && *tmpdir == '/' && std::strlen(tmpdir) < 60 ? tmpdir : "/tmp";
    std::string pattern = base + "/popvm.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      return {StatusCode::vm_failed,
              vm_words + ": cannot create a directory in " + base + ": " + std::strerror(errno)};
    }
    vm.first_tmp = pattern;
  } else if (::mkdir(vm.first_tmp.c_str(), 0700) != 0) {
    return {StatusCode::vm_failed, vm_words + ": cannot create the directory " + vm.first_tmp +
                                       " again: " + std::strerror(errno)};
  }
  vm.tmp = vm.first_tmp;
  if (!vm.at_exit) vm.at_exit = std::atexit(halt_at_exit) == 0;
  // A termination signal's end halts it too (no exit handler runs then).
  at_signal_end(halt_private_vm);
  const char* old_tmp = std::getenv("PVM_TMP");
  const char* old_vmid = std::getenv("PVM_VMID");
  vm.old_tmp = old_tmp != nullptr ? std::optional<std::string>(old_tmp) : std::nullopt;
  vm.old_vmid = old_vmid != nullptr ? std::optional<std::string>(old_vmid) : std::nullopt;
  ::setenv("PVM_TMP", vm.tmp.c_str(), 1);
  ::unsetenv("PVM_VMID");

  const std::string hostfile = vm.tmp + "/hostfile";
  const std::string defaults = "* ep=" + ep + " wd=" + wd + "\n";
  {
    platform::FileHandle file(
        platform::open_retrying(hostfile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    int error = file.valid() ? platform::write_all(file.get(), defaults + host_lines) : errno;
    if (error == 0) error = file.close();
    if (error != 0) return failed("cannot write " + hostfile + ": " + std::strerror(error));
  }

  const std::string log = vm.tmp + "/pvmd.out";
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return failed(std::string("cannot start pvmd: ") + std::strerror(errno));
  }
  platform::FileHandle reading(report[0]);
  platform::FileHandle writing(report[1]);
  const pid_t master = ::getpid();
  const pid_t keeper = ::fork();
  if (keeper < 0) return failed(std::string("cannot start pvmd: ") + std::strerror(errno));
  if (keeper == 0) {
    reading.close();
    keep(master, vm.tmp, hostfile, log, starter, writing.release());
  }
  vm.keeper = keeper;
  writing.close();
  const pid_t daemon = daemon_from(reading.get());
  reading.close();
  if (daemon <= 0) return failed("cannot start pvmd");
  vm.daemon = daemon;

  // Up when its address file holds an address.
  const std::string address = vm.tmp + "/pvmd." + std::to_string(::getuid());
  const auto daemon_deadline = Clock::now() + kDaemonWait;
  for (;;) {
    if (!read_text(address).empty()) break;
    if (!running(vm.daemon)) return failed("pvmd did not start: " + daemon_said(read_text(log)));
    if (Clock::now() > daemon_deadline) return failed("pvmd did not come up within 15 s");
    wait_a_slice();
  }

  // Every host in, or one known not to come.
  vm.reached = true;
  if (pvm_mytid() < 0) return failed("the new pvmd does not answer");
  vm.enrolled = true;
  protect_pvm_descriptors();
  const std::string daemon_log = vm.tmp + "/pvml." + std::to_string(::getuid());
  const std::vector<std::string> others = other_hosts(wanted);
  const auto join_deadline = Clock::now() + kJoinWait;
  for (;;) {
    const std::vector<std::string> missing = missing_hosts(others);
    vm.other_hosts = missing.size() < others.size();
    if (missing.empty()) break;
    const std::string log_text = read_text(daemon_log);
    if (std::string why = join_failure(log_text, missing); !why.empty()) return failed(why);
    if (!running(vm.daemon)) return failed("pvmd ended while the hosts joined");
    if (Clock::now() > join_deadline) {
      std::vector<std::string> said;
      for (const std::string& host : missing) {
        for (const std::string& text : starter_said(log_messages(log_text), host)) {
          said.push_back(host + ": " + text);
        }
      }
      return failed("host(s) " + joined(missing, ", ") +
                    " did not join the virtual machine within 60 s" +
                    (said.empty() ? std::string() : " (" + joined(said, "; ") + ")"));
    }
    wait_a_slice();
  }
  return {};
}

void halt_private_vm() {
  static_cast<void>(halt(false));
}

void release_private_vm() {
  // libpvm3 forgets the connection, so that a later start enrols anew.
  if (halt(true)) pvm_exit();
}

void abandon_private_vm() {
  // As at a release: a later start must not find libpvm3 still holding the
  // connection to this daemon, which has gone.
  if (halt(false)) pvm_exit();
}

namespace {

bool halt(bool let_tasks_end) {
  OwnVm& vm = own_vm();
  if (vm.tmp.empty()) return false;
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, &previous);
  // Through PVM when the workers are to end with their stop notice first,
  // or when other hosts' daemons must hear of it; on this host alone the
  // keeper ends the daemon and its tasks (its process group) at once.
  if (vm.enrolled && running(vm.daemon) && (let_tasks_end || vm.other_hosts)) {
    // Messages still held in this task go out first, then the workers end
    // with their stop notice; the halt ends every task and daemon.
    confirm_sends();
    if (let_tasks_end) wait_for_other_tasks_to_end();
    forget_sends();
    pvm_halt();
    const auto deadline = Clock::now() + (let_tasks_end ? kHaltWait : kSignalHaltWait);
    while (running(vm.daemon) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The keeper ends whatever is left of the daemon's group and removes
  // the directory.
  if (vm.keeper > 0) {
    ::kill(vm.keeper, SIGTERM);
    int status = 0;
    while (::waitpid(vm.keeper, &status, 0) < 0 && errno == EINTR) {
    }
    vm.keeper = -1;
    vm.daemon = -1;
  }
  std::error_code ec;
  fs::remove_all(vm.tmp, ec);
  vm.tmp.clear();
  // The process's own PVM variables again, for the programs it starts.
  for (const auto& [name, value] :
       {std::pair{"PVM_TMP", vm.old_tmp}, std::pair{"PVM_VMID", vm.old_vmid}}) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  const bool was_enrolled = vm.enrolled;
  vm.enrolled = false;
  vm.other_hosts = false;
  forget_pvm_descriptors();
  // Its tasks went with it; a next machine may give their task ids again.
  forget_watched_tasks();
  ::sigaction(SIGTERM, &previous, nullptr);
  return was_enrolled;
}

}  // namespace

}  // namespace communicate
