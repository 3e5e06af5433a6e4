// The master and its virtual machine: each reason a run cannot start is
// refused with one line on standard error, exit status 2 and nothing on
// standard output (nothing of libpvm3 either); --vm starts a private virtual
// machine where no daemon runs, from a hostfile or for this host alone, and
// leaves no daemon, task or file behind, also when a signal ends the run; a
// worker whose output variable is missing says which one, in its fort.99
// and in the master's last message.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "communicate/vm.h"
#include "support/work_support.h"
#include "testing/example_input.h"

namespace {

namespace fs = std::filesystem;
using test_support::RunResult;
using test_support::TempDir;
using work_test::Env;

const std::string kMaster = test_support::bin_dir() + "/master";
const std::string kTorvo = test_support::bin_dir() + "/torvo";

// A run directory with the example input, and a TMPDIR of its own, where a
// private virtual machine puts its PVM_TMP: whatever is left there, or runs
// with a PVM_TMP from there, was left behind by the run.
struct Bed {
  TempDir dir{"vmtest"};
  TempDir tmp{"vmtmp"};
  std::string out = dir.file("out");

  Bed() { test_support::place_example_input(dir.path()); }

  // The environment of a run: no daemon (PVM_TMP is an empty directory of
  // the bed's), root allowed, the bed's TMPDIR and TORVO_OUT, then `extra`.
  Env env(Env extra = {}) const {
    Env e = {{"PVM_TMP", tmp.path()},
             {"PVM_ALLOW_ROOT", "1"},
             {"TMPDIR", tmp.path()},
             {"TORVO_OUT", out},
             {"PVM_EXPORT", ""}};
    for (auto& item : extra) e.push_back(std::move(item));
    return e;
  }

  RunResult master(const std::vector<std::string>& args, const Env& e) const {
    std::vector<std::string> argv = {kMaster};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run_program(argv, dir.path(), e, std::chrono::seconds(90));
  }

  // The private virtual machines' directories left in the bed's TMPDIR.
  std::vector<std::string> left_dirs() const {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(tmp.path())) {
      left.push_back(entry.path().filename().string());
    }
    return left;
  }
};

// Nothing of a private virtual machine is left: no directory, no process.
// (After a master killed outright its keeper process cleans up: give it
// the time it takes.)
void expect_nothing_left(const Bed& bed) {
  EXPECT_TRUE(test_support::wait_for(
      [&] { return work_test::processes_under(bed.tmp.path()).empty(); }, std::chrono::seconds(30)))
      << work_test::processes_under(bed.tmp.path()).size()
      << " processes of the virtual machine left";
  EXPECT_TRUE(
      test_support::wait_for([&] { return bed.left_dirs().empty(); }, std::chrono::seconds(30)))
      << bed.left_dirs().front();
}

// The standard output of a run of the example on one host with `workers`.
const std::string& one_host_output() {
  static const std::string out = [] {
    Bed bed;
    test_support::PrivateVm vm(
        test_support::VmOptions{test_support::bin_dir(), bed.dir.path(), {}});
    if (!vm.ok()) return "no virtual machine: " + vm.error();
    const RunResult r = test_support::run_program(
        {kMaster}, bed.dir.path(), {{"TORVO_OUT", bed.out}}, std::chrono::seconds(60));
    ::unsetenv("PVM_TMP");
    return r.exit_status == 0 ? r.out : "the one-host run failed: " + r.err;
  }();
  return out;
}

// A refused run: status 2, nothing on standard output, one line on standard
// error that begins with `begins`.
struct Refusal {
  const char* what;
  std::vector<std::string> args;
  std::string begins;
  bool unset_allow_root = false;  // run without PVM_ALLOW_ROOT in the environment
};

TEST(VmRefusals, OneLineExitTwoNothingOnStandardOutput) {
  Bed bed;
  fs::create_directories(bed.dir.file("sub"));
  const std::string daemon_file = bed.tmp.file("pvmd." + std::to_string(::getuid()));
  std::vector<Refusal> cases = {
      {"no daemon",
       {},
       "master: no PVM daemon is running for this user with PVM_TMP=" + bed.tmp.path() + " (no " +
           daemon_file + "): start one (pvmd HOSTFILE &, or the pvm console), or run with --vm"},
      {"relative worker path that is not there",
       {"--vm", "-w", "sub/myworker"},
       "master: worker program sub/myworker: no executable file " + bed.dir.file("sub/myworker") +
           " (a relative path is taken from the working directory"},
      {"relative worker path that is a directory",
       {"--vm", "-w", "./sub"},
       "master: worker program ./sub: no executable file"},
      {"export of an unset variable",
       {"--vm", "--export", "VMTEST_UNSET"},
       "master: --export VMTEST_UNSET: the variable is not set in this environment"},
      {"export of no variable name",
       {"--export", "A=B"},
       "master: --export A=B: not a variable name"},
      {"hostfile that is not there",
       {"--hostfile", "no-hosts"},
       "master: --hostfile " + bed.dir.file("no-hosts") +
           ": cannot read it: No such file or directory"},
      {"hostfile without a host",
       {"--hostfile", "seq_d.in.hosts"},
       "master: --hostfile " + bed.dir.file("seq_d.in.hosts") + ": names no host"},
  };
  test_support::write_file(bed.dir.file("seq_d.in.hosts"), "# nothing\n* ep=/nowhere\n\n&later\n");
  if (::geteuid() == 0) {
    // libpvm3 would print twenty lines on standard output and exit 1.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--vm"}}) {
      cases.push_back({"root without PVM_ALLOW_ROOT", args,
                       "master: running as root, and PVM refuses root unless PVM_ALLOW_ROOT is "
                       "set",
                       true});
    }
  }
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {kMaster};
    if (c.unset_allow_root) argv = {"/usr/bin/env", "-u", "PVM_ALLOW_ROOT", kMaster};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r =
        test_support::run_program(argv, bed.dir.path(), bed.env(), std::chrono::seconds(30));
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.begins)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.find("libpvm"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(bed.dir.file("fort.1")));
  expect_nothing_left(bed);
}

// A daemon address file left by a daemon that ended (a stale pvmd.<uid>
// stops the next daemon too) is named, not taken for a running daemon.
TEST(VmRefusals, DaemonFileOfADaemonThatEnded) {
  Bed bed;
  const std::string daemon_file = bed.tmp.file("pvmd." + std::to_string(::getuid()));
  test_support::write_file(daemon_file, bed.tmp.file("pvmtmp99999.0") + "\n");
  const RunResult r = bed.master({}, bed.env());
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "master: the PVM daemon of this user with PVM_TMP=" + bed.tmp.path() +
                       " does not answer (" + daemon_file +
                       " is left from a daemon that ended): remove that file and start one "
                       "(pvmd HOSTFILE &, or the pvm console), or run with --vm to start a "
                       "private virtual machine for this run\n");
}

// --vm where no daemon runs: the run of a one-host virtual machine, and
// nothing left behind. A relative -w is taken from the working directory.
TEST(PrivateVm, RunsWhereNoDaemonRunsAndLeavesNothing) {
  ASSERT_NE(one_host_output().find(" plistout("), std::string::npos) << one_host_output();
  Bed bed;
  fs::create_directories(bed.dir.file("bin"));
  fs::copy_file(kTorvo, bed.dir.file("bin/myworker"));
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--vm"}, {"--vm", "-w", "bin/myworker"}}) {
    SCOPED_TRACE(args.back());
    fs::remove_all(bed.out);
    const RunResult r = bed.master(args, bed.env());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, one_host_output());
    // Named after the group, torvo, whatever the program.
    EXPECT_EQ(work_test::task_files(bed.out, "torvo_std").size(), 5u);
    expect_nothing_left(bed);
  }
  // With -C, a relative -w is still taken from where the master was started.
  const TempDir start("vmstart");
  fs::create_directories(start.file("bin"));
  fs::copy_file(kTorvo, start.file("bin/other"));
  fs::remove_all(bed.out);
  const RunResult r =
      test_support::run_program({kMaster, "-C", bed.dir.path(), "--vm", "-w", "bin/other"},
                                start.path(), bed.env(), std::chrono::seconds(60));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, one_host_output());
  expect_nothing_left(bed);
}

// A hostfile's options are honoured: wd= of this host is where a worker
// without TORVO_OUT leaves its fort.99, which names the variable, and the
// master's last message says it too.
TEST(PrivateVm, HostfileOptionsAndAMissingOutputVariable) {
  Bed bed;
  const TempDir wd("vmwd");
  test_support::write_file(bed.dir.file("hosts"), "# this host only\n" + test_support::host_name() +
                                                      " wd=" + wd.path() + "\n");
  Env e = bed.env();
  std::erase_if(e, [](const auto& item) { return item.first == "TORVO_OUT"; });
  std::vector<std::string> argv = {"/usr/bin/env", "-u", "TORVO_OUT", kMaster,       "--hostfile",
                                   "hosts",        "-n", "1",         "--no-respawn"};
  const RunResult r = test_support::run_program(argv, bed.dir.path(), e, std::chrono::seconds(60));
  EXPECT_EQ(r.exit_status, 1);
  const std::string note =
      "TORVO_OUT is not set in the worker's environment: a task gets its pvmd's environment, not "
      "the master's; set it for the master and export it (master --export TORVO_OUT, or "
      "PVM_EXPORT)\n";
  EXPECT_TRUE(r.err.ends_with(note)) << r.err;
  EXPECT_NE(r.err.find("master: worker task "), std::string::npos) << r.err;
  EXPECT_EQ(test_support::read_file(wd.file("fort.99")).value_or("<none>"),
            work_test::record("ERROR - sub. openf: env. var does not exist ", -2) +
                work_test::record("ERROR - sub. openf: ", std::string_view("TORVO_OUT"),
                                  " unset here; the master must export it (--export)"));
  expect_nothing_left(bed);
}

// SIGTERM, SIGINT or SIGHUP in the middle of a run: the master ends by the
// signal and its private virtual machine goes with it. So it does when the
// master is killed outright (SIGKILL): its keeper process sees to that.
TEST(PrivateVm, ATerminationSignalLeavesNothing) {
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(signal_number);
    Bed bed;
    const std::string out_file = bed.dir.file("stdout");
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (const auto& [name, value] : bed.env({{"TORVO_DELAY_MS", "1000"}})) {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
      if (::chdir(bed.dir.path().c_str()) != 0) ::_exit(126);
      const int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, STDOUT_FILENO);
      ::execl(kMaster.c_str(), kMaster.c_str(), "--vm", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Once the workers compute (their task output files are there).
    EXPECT_TRUE(test_support::wait_for(
        [&] { return work_test::task_files(bed.out, "torvo_std").size() == 5; },
        std::chrono::seconds(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(pid, signal_number);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(test_support::exit_status_of(status), 128 + signal_number);
    expect_nothing_left(bed);
  }
}

// The children of process `parent` whose name (as /proc/PID/stat gives it)
// is `name`.
std::vector<pid_t> children_of(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = test_support::read_file(entry.path().string() + "/stat").value_or("");
    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size())
      continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && stat.substr(open + 1, close - open - 1) == name) {
      found.push_back(static_cast<pid_t>(std::stol(pid)));
    }
  }
  return found;
}

struct CancelCase {
  const char* what;
  bool daemon_first;    // SIGTERM to the daemon and the keeper before the master
  bool stopped_master;  // the master is held stopped until its daemon has ended
};

// A cancel signals the master, its keeper and its daemon at once (scancel
// sends SIGTERM to every process of the job): the run ends by the signal
// whichever of them ends first, with no ERROR record of the receive that the
// daemon's end broke, and leaves nothing. Which end the master sees first
// is a race, so each row is run a few times; in the last one the master is
// held stopped until its daemon has ended, so that when it goes on its
// receive fails with the signal already noted.
TEST(PrivateVm, ATerminationSignalWithItsDaemonEndsTheRunWithoutAnErrorRecord) {
  const std::vector<CancelCase> cases = {
      {"master, keeper and daemon", false, false},
      {"daemon, keeper and master", true, false},
      {"daemon and keeper, then the stopped master", true, true},
  };
  for (const CancelCase& c : cases) {
    for (int round = 1; round <= 3; ++round) {
      SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
      Bed bed;
      const std::string out_file = bed.dir.file("stdout");
      const std::string err_file = bed.dir.file("stderr");
      const pid_t master = ::fork();
      if (master == 0) {
        for (const auto& [name, value] : bed.env({{"TORVO_DELAY_MS", "20000"}})) {
          ::setenv(name.c_str(), value.c_str(), 1);
        }
        if (::chdir(bed.dir.path().c_str()) != 0) ::_exit(126);
        ::dup2(::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
        ::dup2(::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
        ::execl(kMaster.c_str(), kMaster.c_str(), "--vm", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      // Once the workers compute (their task output files are there), each
      // holding a job of 20 s: the master waits for their results.
      EXPECT_TRUE(test_support::wait_for(
          [&] { return work_test::task_files(bed.out, "torvo_std").size() == 5; },
          std::chrono::seconds(60)));
      const std::vector<pid_t> keepers = children_of(master, "master");
      const std::vector<pid_t> daemons =
          keepers.size() == 1 ? children_of(keepers.front(), "pvmd") : std::vector<pid_t>{};
      EXPECT_EQ(daemons.size(), 1u);
      if (daemons.size() == 1) {
        const pid_t keeper = keepers.front();
        const pid_t daemon = daemons.front();
        if (c.stopped_master) {
          EXPECT_TRUE(work_test::stop_process(master));
          ::kill(daemon, SIGTERM);
          ::kill(keeper, SIGTERM);
          EXPECT_TRUE(test_support::wait_for([&] { return ::kill(daemon, 0) != 0; },
                                             std::chrono::seconds(30)));
          ::kill(master, SIGTERM);
          ::kill(master, SIGCONT);
        } else if (c.daemon_first) {
          ::kill(daemon, SIGTERM);
          ::kill(keeper, SIGTERM);
          ::kill(master, SIGTERM);
        } else {
          ::kill(master, SIGTERM);
          ::kill(keeper, SIGTERM);
          ::kill(daemon, SIGTERM);
        }
      } else {
        ::kill(master, SIGKILL);
      }
      int status = 0;
      ::waitpid(master, &status, 0);
      const std::string out = test_support::read_file(out_file).value_or("");
      const std::string err = test_support::read_file(err_file).value_or("");
      EXPECT_EQ(test_support::exit_status_of(status), 128 + SIGTERM) << err;
      EXPECT_NE(out.find(" plistin("), std::string::npos);
      EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
      EXPECT_EQ(err.find("receive failed"), std::string::npos) << err;
      expect_nothing_left(bed);
    }
  }
}

// The variables for the workers go into PVM_EXPORT once each, after what
// it held; the library's workers' own go along when set.
TEST(ExportToWorkers, AddsEachVariableOnce) {
  ::setenv("VMTEST_A", "1", 1);
  ::setenv("VMTEST_B", "", 1);
  ::setenv("PVM_EXPORT", "DISPLAY:VMTEST_A", 1);
  ::setenv("TORVO_OUT", "/tmp/x", 1);
  ::unsetenv("TORVO_DELAY_MS");
  const std::vector<std::string> names = {"VMTEST_A", "VMTEST_B", "VMTEST_B"};
  EXPECT_TRUE(communicate::export_to_workers(names).ready());
  EXPECT_STREQ(std::getenv("PVM_EXPORT"), "DISPLAY:VMTEST_A:VMTEST_B:TORVO_OUT");
  ::unsetenv("PVM_EXPORT");
  EXPECT_TRUE(communicate::export_to_workers({}).ready());
  EXPECT_STREQ(std::getenv("PVM_EXPORT"), "TORVO_OUT");
  const std::vector<std::string> unset = {"VMTEST_NOT_SET"};
  const communicate::VmCheck c = communicate::export_to_workers(unset);
  EXPECT_EQ(c.status, communicate::VmStatus::bad_export);
  for (const char* name : {"VMTEST_A", "VMTEST_B", "PVM_EXPORT", "TORVO_OUT"}) ::unsetenv(name);
}

// On a running virtual machine whose daemon has none of them, the workers
// get TORVO_OUT and TORVO_DELAY_MS from the master without being asked,
// and any other variable with --export. The worker program is a script
// that writes down its environment and then becomes torvo.
TEST(ExportToWorkers, VariablesReachTheWorkersOfARunningMachine) {
  Bed bed;
  const TempDir seen("vmseen");
  const std::string script = seen.file("envworker");
  test_support::write_file(script,
                           "#!/bin/sh\nenv > " + seen.path() + "/env.$$\nexec " + kTorvo + "\n");
  ::chmod(script.c_str(), 0755);
  for (const char* name : {"TORVO_OUT", "TORVO_DELAY_MS", "VMTEST_SETTING"}) ::unsetenv(name);
  test_support::PrivateVm vm(test_support::VmOptions{test_support::bin_dir(), bed.dir.path(), {}});
  ASSERT_TRUE(vm.ok()) << vm.error();
  const Env e = {{"TORVO_OUT", bed.out},
                 {"TORVO_DELAY_MS", "1"},
                 {"VMTEST_SETTING", "42"},
                 {"PVM_EXPORT", ""}};
  for (const bool exported : {false, true}) {
    SCOPED_TRACE(exported ? "--export VMTEST_SETTING" : "no --export");
    std::vector<std::string> args = {kMaster, "-w", script, "-n", "2"};
    if (exported) args.insert(args.end(), {"--export", "VMTEST_SETTING"});
    for (const auto& [name, text] : work_test::task_files(seen.path(), "env.")) {
      fs::remove(seen.file(name));
    }
    const RunResult r =
        test_support::run_program(args, bed.dir.path(), e, std::chrono::seconds(60));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const auto envs = work_test::task_files(seen.path(), "env.");
    EXPECT_EQ(envs.size(), 2u);
    for (const auto& [name, env] : envs) {
      const std::string text = "\n" + env;  // every variable after a line end
      EXPECT_NE(text.find("\nTORVO_OUT=" + bed.out + "\n"), std::string::npos) << text;
      EXPECT_NE(text.find("\nTORVO_DELAY_MS=1\n"), std::string::npos) << text;
      EXPECT_EQ(text.find("\nVMTEST_SETTING=42\n") != std::string::npos, exported) << text;
    }
  }
  ::unsetenv("PVM_TMP");
}

}  // namespace
