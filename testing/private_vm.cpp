/*
 * Runs a private PVM daemon for one test and runs helper programs with their output captured.
 * PrivateVm makes a temporary directory, exports it as PVM_TMP (this process and the forked daemon
 * both see it), writes a one-line hostfile and forks pvmd. It then polls for the daemon's per-user
 * address file to decide whether the daemon came up. halt() signals the daemon, kills what is left
 * of its process group and removes the directory; the destructor only calls halt(). run_program
 * forks a child in a process group of its own, reads its stdout and stderr pipes with poll until
 * both close or the time limit passes, and turns the wait status into one number with
 * exit_status_of.
 */
#include "testing/private_vm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef TEST_BIN_DIR
#error "TEST_BIN_DIR must name the directory of the built programs"
#endif

namespace test_support {
namespace fs = std::filesystem;

std::string bin_dir() {
  return TEST_BIN_DIR;
}

std::string host_name() {
  char name[256] = {};
  // Passing one byte less than the buffer keeps the last byte zero, so the result is terminated
  // even when the name is cut short. A failure gives an empty string.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string make_temp_dir(const std::string& prefix) {
  // mkdtemp replaces the trailing XXXXXX in place, so `pattern` becomes the path of the directory
  // it created.
  std::string pattern = (fs::temp_directory_path() / (prefix + ".XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
  }
  return pattern;
}

TempDir::TempDir(const std::string& prefix) : path_(make_temp_dir(prefix)) {}
TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a directory that cannot be removed
  // is left behind without notice.
  fs::remove_all(path_, ec);
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // nullopt only when the file cannot be opened; an empty file gives an empty string.
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

namespace {

std::string daemon_file(const std::string& tmp) {
  // The address file is named by the user id, for example pvmd.1000 for uid 1000, inside the
  // PVM_TMP directory.
  return tmp + "/pvmd." + std::to_string(::getuid());
}

bool alive(int pid) {
  int status = 0;
  // With WNOHANG, 0 means the child is still running. A reaped child, or one already reaped by an
  // earlier call (-1), counts as not alive.
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

}  // namespace

PrivateVm::PrivateVm(const VmOptions& options) {
  tmp_ = make_temp_dir("pvmvm");
  ::setenv("PVM_TMP", tmp_.c_str(), 1);
  ::setenv("PVM_ALLOW_ROOT", "1", 1);
  // These are set after the two defaults above, so an entry with the same name replaces them.
  for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);

  const std::string hostfile = tmp_ + "/hostfile";
  // The ep= value is where the daemon looks for programs to spawn; by default it is the directory
  // of the built programs.
  std::string line = "* ep=" + (options.ep.empty() ? bin_dir() : options.ep);
  if (!options.wd.empty()) line += " wd=" + options.wd;
  write_file(hostfile, line + "\n");

  const std::string log = tmp_ + "/pvmd.out";
  pid_ = ::fork();
  if (pid_ == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
    }
    ::setpgid(0, 0);
    // Should the test process be killed (a time-out), the daemon goes too,
    // and takes its tasks with it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::execlp("pvmd", "pvmd", hostfile.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // pvmd forks itself into the background; its first process ends soon. The
  // daemon is up when its address file exists and holds an address.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Polls every 20 ms for up to 15 s. A file that exists but is still empty does not count,
  // because the daemon may not have written it yet.
  while (std::chrono::steady_clock::now() < deadline) {
    const auto text = read_file(daemon_file(tmp_));
    if (text && !text->empty()) {
      ok_ = true;
      break;
    }
    if (!alive(pid_)) {  // refused to start (it still exits 0 then)
      // Clearing pid_ keeps halt() from signalling a process that has already been reaped.
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ok_) {
    // The daemon's log goes into the message so a failed SetUp shows why pvmd stopped.
    error_ = "pvmd did not come up in " + tmp_ + ": " + read_file(log).value_or("(no log)");
  }
}

void PrivateVm::halt() {
  // An empty tmp_ marks a machine that is already halted, so a second halt(), such as the
  // destructor's, does nothing.
  if (tmp_.empty()) return;
  // A test process that enrolled in the virtual machine is one of the
  // daemon's tasks, and a halting daemon sends its tasks SIGTERM: ignore it
  // while the daemon goes down.
  struct sigaction ignore {};
  // The previous SIGTERM disposition is saved here and restored at the end.
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, &previous);
  if (pid_ > 0) {
    // pvmd runs in the foreground of the process we forked. On SIGTERM it
    // kills its tasks, removes its address file and ends.
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits up to 10 s in 10 ms steps for the daemon to end by itself before the SIGKILL.
    while (alive(pid_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid_, SIGKILL);  // whatever is left of its process group
    // This blocking wait reaps the child unless alive() has already done so.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  std::error_code ec;
  fs::remove_all(tmp_, ec);
  tmp_.clear();
  ok_ = false;
  ::sigaction(SIGTERM, &previous, nullptr);
}

PrivateVm::~PrivateVm() {
  halt();
}

RunResult run_program(const std::vector<std::string>& argv, const std::string& cwd,
                      const std::vector<std::pair<std::string, std::string>>& env,
                      std::chrono::seconds limit, const ChildSetup& setup) {
  RunResult result;
  int out_pipe[2];
  int err_pipe[2];
  // On failure `err` holds the message and the child is never started.
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) {
    result.err = "pipe failed";
    return result;
  }
  const int pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(err_pipe[1], STDERR_FILENO);
    // For stdout, pipe captures it, file redirects it (exit 125 when the file cannot be opened)
    // and closed leaves the program without one.
    switch (setup.output) {
      case ChildSetup::Output::pipe:
        ::dup2(out_pipe[1], STDOUT_FILENO);
        break;
      case ChildSetup::Output::file: {
        const int fd = ::open(setup.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) ::_exit(125);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
        break;
      }
      case ChildSetup::Output::closed:
        ::close(STDOUT_FILENO);
        break;
    }
    // SIG_IGN survives execv, so the program starts with these signals ignored.
    for (const int signal_number : setup.ignored_signals) ::signal(signal_number, SIG_IGN);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // Distinct exit codes tell setup failures apart: 125 bad output file, 126 chdir failed, 127
    // exec failed.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    // execv does no PATH search, so argv[0] must be a path to the program.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The loop ends once both pipes reach end of file, that is, when every holder of the write ends
  // has closed them.
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    // The wait is capped at one second so the deadline is rechecked at least once a second. For
    // example, 2500 ms left gives a 1000 ms poll.
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // Closed slots (fd -1) are skipped, and poll ignores negative descriptors.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[65536];
      const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      // End of file (r == 0) or any read error other than EINTR closes that pipe.
      if (r > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_status = exit_status_of(status);
  return result;
}

// A normal exit gives its code, and a death by signal gives 128 plus the signal number (SIGKILL 9
// gives 137). Any other status gives -1.
int exit_status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

}  // namespace test_support
