// The private virtual machine of one run: its PVM_TMP, its hostfile, its
// master pvmd (a child of this process), the wait for its hosts, and its
// halt.
//
// The master pvmd runs in a process group of its own under a keeper, a
// child of this process that ends the daemon and removes the directory when
// this process ends in any way (killed outright, or at once by a second
// signal), or when a termination signal reaches it too (a batch system's
// cancel signals every process of the job, the daemon among them). The
// halt goes through PVM (pvm_halt: every pvmd of the virtual machine kills
// its tasks and ends), then the keeper is told to finish. A halting pvmd
// sends SIGTERM to its tasks, this process among them: the signal is
// ignored while the halt runs.
#include <fcntl.h>
#include <pvm3.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "internal/master_side.h"
#include "internal/vm.h"
#include "platform/files.h"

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

struct OwnVm {
  std::string tmp;       // its PVM_TMP; empty when none was started
  pid_t keeper = -1;     // the keeper process, the master pvmd's parent
  pid_t daemon = -1;     // the master pvmd
  bool at_exit = false;  // the halt at exit is registered
};

OwnVm& own_vm() {
  static OwnVm vm;
  return vm;
}

// Halts the virtual machine; with `let_tasks_end` after the other tasks
// have ended (at most 5 s), as at the end of a run, where the workers
// finish with their stop notice.
void halt(bool let_tasks_end);

// The last non-blank line of `text`, at most 200 characters.
std::string last_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const std::size_t nl = text.rfind('\n');
  std::string line(nl == std::string_view::npos ? text : text.substr(nl + 1));
  if (line.size() > 200) line = line.substr(0, 200) + "...";
  return line;
}

// The directory of this program (where the installed torvo and pvm-srun are).
std::string own_directory() {
  std::array<char, 4096> path{};
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) return {};
  const std::string exe(path.data(), static_cast<std::size_t>(n));
  return exe.substr(0, exe.rfind('/'));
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

VmCheck failed(std::string text) {
  halt_private_vm();
  return {VmStatus::start_failed, "--vm: " + std::move(text)};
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

// Which of `wanted` are not among the hosts of the virtual machine.
std::string missing_hosts(const std::vector<std::string>& wanted) {
  int nhost = 0;
  int narch = 0;
  pvmhostinfo* hosts = nullptr;
  if (pvm_config(&nhost, &narch, &hosts) < 0 || hosts == nullptr)
    return "(the daemon does not answer)";
  const std::string self = own_host_name();
  const std::string self_short = self.substr(0, self.find('.'));
  std::string missing;
  for (const std::string& name : wanted) {
    if (name == self || name == self_short) continue;
    bool found = false;
    for (int i = 0; i < nhost && !found; ++i) {
      found = hosts[i].hi_name != nullptr && name == hosts[i].hi_name;
    }
    if (!found) missing += (missing.empty() ? "" : ", ") + name;
  }
  return missing;
}

void halt_at_exit() {
  halt(true);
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

}  // namespace

bool private_vm_running() {
  return !own_vm().tmp.empty();
}

VmCheck start_private_vm(const VmRequest& request, const std::string& program) {
  OwnVm& vm = own_vm();
  if (!vm.tmp.empty()) return {};

  // The hosts: a hostfile, else the Slurm allocation, else this host.
  std::string host_lines;
  std::vector<std::string> wanted;
  bool through_srun = false;
  if (request.hostfile) {
    const platform::FileHandle file(
        platform::open_retrying(request.hostfile->c_str(), O_RDONLY | O_CLOEXEC));
    const int error = file.valid() ? platform::read_all(file.get(), host_lines) : errno;
    if (error != 0) {
      return {VmStatus::bad_hostfile,
              "--hostfile " + *request.hostfile + ": cannot read it: " + std::strerror(error)};
    }
    wanted = hostfile_hosts(host_lines);
    if (wanted.empty()) {
      return {VmStatus::bad_hostfile, "--hostfile " + *request.hostfile +
                                          ": names no host (one host a line, PVM hostfile syntax)"};
    }
    if (!host_lines.empty() && host_lines.back() != '\n') host_lines += '\n';
  } else {
    std::string problem;
    if (auto nodes = slurm_hosts(problem)) {
      if (!problem.empty()) return {VmStatus::start_failed, "--vm: " + problem};
      wanted = *nodes;
      for (const std::string& node : wanted) host_lines += node + "\n";
      through_srun = wanted.size() > 1;
    }
  }

  // ep= finds the worker program: this program's directory (the installed
  // torvo, or build/bin), and the worker program's own when it is a path.
  const std::string bin = own_directory();
  std::string ep = bin;
  if (program.starts_with('/')) {
    const std::string program_dir = program.substr(0, program.rfind('/'));
    if (!program_dir.empty() && program_dir != bin) ep += ":" + program_dir;
  }
  const std::string wd = working_directory();
  for (const std::string& path : {ep, wd}) {
    if (path.empty() || path.find_first_of(" \t$#") != std::string::npos) {
      return {VmStatus::start_failed,
              "--vm: the path '" + path +
                  "' is empty or holds a blank, '$' or '#', which a PVM hostfile cannot carry"};
    }
  }
  std::string starter;
  if (through_srun) {
    starter = bin + "/pvm-srun";
    if (::access(starter.c_str(), X_OK) != 0) {
      return {VmStatus::start_failed,
              "--vm: the starter " + starter +
                  " for the other nodes of the Slurm allocation is missing"};
    }
  }

  // PVM_TMP: a new directory, mode 0700, short enough for the daemon's socket name.
  const char* tmpdir = std::getenv("TMPDIR");
  std::string base =
      tmpdir != nullptr && *tmpdir == '/' && std::strlen(tmpdir) < 60 ? tmpdir : "/tmp";
  std::string pattern = base + "/popvm.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return {VmStatus::start_failed,
            "--vm: cannot create a directory in " + base + ": " + std::strerror(errno)};
  }
  vm.tmp = pattern;
  if (!vm.at_exit) vm.at_exit = std::atexit(halt_at_exit) == 0;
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
  pid_t daemon = -1;
  const ssize_t got = platform::read_retrying(reading.get(), &daemon, sizeof daemon);
  reading.close();
  if (got != static_cast<ssize_t>(sizeof daemon) || daemon <= 0) {
    return failed("cannot start pvmd");
  }
  vm.daemon = daemon;

  // Up when its address file holds an address.
  const std::string address = vm.tmp + "/pvmd." + std::to_string(::getuid());
  const auto daemon_deadline = Clock::now() + kDaemonWait;
  for (;;) {
    if (!read_text(address).empty()) break;
    if (!running(vm.daemon)) return failed("pvmd did not start: " + last_line(read_text(log)));
    if (Clock::now() > daemon_deadline) return failed("pvmd did not come up within 15 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Every host in.
  quiet_pvm_errors();
  if (pvm_mytid() < 0) return failed("the new pvmd does not answer");
  const auto join_deadline = Clock::now() + kJoinWait;
  for (;;) {
    const std::string missing = missing_hosts(wanted);
    if (missing.empty()) break;
    if (Clock::now() > join_deadline || !running(vm.daemon)) {
      const std::string said = last_line(read_text(vm.tmp + "/pvml." + std::to_string(::getuid())));
      return failed("host(s) " + missing + " did not join the virtual machine within 60 s" +
                    (said.empty() ? std::string() : " (pvmd: " + said + ")"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

void halt_private_vm() {
  halt(false);
}

namespace {

void halt(bool let_tasks_end) {
  OwnVm& vm = own_vm();
  if (vm.tmp.empty()) return;
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, &previous);
  if (running(vm.daemon)) {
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
  ::sigaction(SIGTERM, &previous, nullptr);
}

}  // namespace

}  // namespace communicate
