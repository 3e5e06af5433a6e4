// The master and its virtual machine: each reason a run cannot start is
// refused with one line on standard error, exit status 2 and nothing on
// standard output (nothing of libpvm3 either); --vm starts a private virtual
// machine where no daemon runs, from a hostfile or for this host alone, and
// leaves no daemon, task or file behind, also when a signal ends the run
// or its start; a host that cannot join is named at once with the daemon's
// reason; without TORVO_OUT, --vm gives the workers a directory, and on a
// running virtual machine a worker whose output variable is missing says
// which one, in its fort.99 and in the master's last message.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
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
      {"absolute worker path that is not there",
       {"--vm", "-w", bed.dir.file("sub/myworker")},
       "master: worker program " + bed.dir.file("sub/myworker") +
           ": no executable file on this host (a path with -w must name the program on every "
           "host of the virtual machine"},
      {"absolute worker path that is not there, on a running virtual machine",
       {"-w", "/nonexistent/torvo"},
       "master: worker program /nonexistent/torvo: no executable file on this host"},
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

// A hostfile's options are honoured: wd= of this host is where its
// workers start, so a relative TORVO_OUT is taken from there.
TEST(PrivateVm, HostfileOptionsAreHonoured) {
  Bed bed;
  const TempDir wd("vmwd");
  test_support::write_file(bed.dir.file("hosts"), "# this host only\n" + test_support::host_name() +
                                                      " wd=" + wd.path() + "\n");
  const RunResult r =
      bed.master({"--hostfile", "hosts", "-n", "2"}, bed.env({{"TORVO_OUT", "rel"}}));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(work_test::task_files(wd.file("rel"), "torvo_std").size(), 2u);
  expect_nothing_left(bed);
}

// Without TORVO_OUT, --vm gives the workers the directory torvo-out of the
// run directory and says so when it makes it; the run is the same, and a
// second one, which finds the directory there, says nothing. The master with no
// option keeps its ways on a running virtual machine: the worker stops,
// leaves its records in fort.99 of its working directory, and the master's
// last message names the variable.
TEST(OutputVariable, PrivateVmGivesADefaultTheRunningOneNot) {
  ASSERT_NE(one_host_output().find(" plistout("), std::string::npos) << one_host_output();
  {
    Bed bed;
    const RunResult r =
        test_support::run_program({"/usr/bin/env", "-u", "TORVO_OUT", kMaster, "--vm"},
                                  bed.dir.path(), bed.env(), std::chrono::seconds(60));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, one_host_output());
    EXPECT_EQ(r.err,
              "master: TORVO_OUT is not set: the workers write their task output files "
              "into " +
                  bed.dir.file("torvo-out") + "\n");
    EXPECT_EQ(work_test::task_files(bed.dir.file("torvo-out"), "torvo_std").size(), 5u);
    const RunResult again =
        test_support::run_program({"/usr/bin/env", "-u", "TORVO_OUT", kMaster, "--vm"},
                                  bed.dir.path(), bed.env(), std::chrono::seconds(60));
    EXPECT_EQ(again.exit_status, 0) << again.err;
    EXPECT_EQ(again.out, one_host_output());
    EXPECT_EQ(again.err, "");
    expect_nothing_left(bed);
  }
  Bed bed;
  const TempDir wd("vmwd");
  test_support::PrivateVm vm(test_support::VmOptions{test_support::bin_dir(), wd.path(), {}});
  ASSERT_TRUE(vm.ok()) << vm.error();
  const RunResult r = test_support::run_program(
      {"/usr/bin/env", "-u", "TORVO_OUT", kMaster, "-n", "1", "--no-respawn"}, bed.dir.path(),
      {{"PVM_EXPORT", ""}}, std::chrono::seconds(60));
  ::unsetenv("PVM_TMP");
  EXPECT_EQ(r.exit_status, 1);
  const std::string note =
      "TORVO_OUT is not set in the worker's environment: a task gets its pvmd's environment, not "
      "the master's; set it for the master and export it (master --export TORVO_OUT, or "
      "PVM_EXPORT)\n";
  EXPECT_TRUE(r.err.ends_with(note)) << r.err;
  EXPECT_NE(r.err.find("master: worker task "), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(bed.dir.file("torvo-out")));
  EXPECT_EQ(test_support::read_file(wd.file("fort.99")).value_or("<none>"),
            work_test::record("ERROR - sub. openf: env. var does not exist ", -2) +
                work_test::record("ERROR - sub. openf: ", std::string_view("TORVO_OUT"),
                                  " unset here; the master must export it (--export)"));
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

// ---- The start of a private virtual machine: hosts that do not join,
// and termination signals while it waits ----

// An IPv4 address of this machine that is not a loopback one; empty when
// it has none.
std::string network_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string found;
  for (const ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_LOOPBACK) != 0 || (a->ifa_flags & IFF_UP) == 0) continue;
    std::array<char, INET_ADDRSTRLEN> text{};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size()) != nullptr) {
      found = text.data();
    }
  }
  ::freeifaddrs(list);
  return found;
}

// Another host of the hostfile, known to this machine's resolver only in
// the mount namespace of a run (`in_namespace`), at an address of the
// documentation range that no host has.
constexpr const char* kOtherHost = "vmtest-other";
constexpr const char* kOtherAddress = "198.51.100.7";

// argv run in a mount namespace of its own whose /etc/hosts is `hosts`: a
// name resolves there as the run needs, and nowhere else. (pvmd starts
// other hosts only when this host's own name resolves to an address that
// they can reach, not to a loopback one.)
std::vector<std::string> in_namespace(const std::string& hosts, std::vector<std::string> argv) {
  std::vector<std::string> wrapped = {"/usr/bin/unshare",
                                      "--mount",
                                      "--propagation",
                                      "private",
                                      "/bin/sh",
                                      "-c",
                                      "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
                                      hosts};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

// Whether this test may make mount namespaces (root, unshare there).
bool namespaces_work() {
  static const bool work = [] {
    if (::geteuid() != 0) return false;
    const TempDir dir("vmns");
    test_support::write_file(dir.file("hosts"), "127.0.0.1 localhost\n");
    const RunResult r = test_support::run_program(in_namespace(dir.file("hosts"), {"/bin/true"}),
                                                  dir.path(), {}, std::chrono::seconds(30));
    return r.exit_status == 0;
  }();
  return work;
}

// A starter for PVM_RSH (pvmd runs it as "STARTER HOST ... COMMAND") made
// of `body`, in `dir`.
std::string starter(const TempDir& dir, const std::string& body) {
  const std::string file = dir.file("starter");
  test_support::write_file(file, "#!/bin/sh\n" + body + "\n");
  ::chmod(file.c_str(), 0755);
  return file;
}

// A host that cannot join is named at once with the reason the daemon
// gives, and the run refused as a virtual machine that does not come up,
// with nothing left: a name that does not resolve (pvmd drops it from the
// hostfile), a start its starter refuses (pvmd reports it after the
// starter's own words), and other hosts where this host's own name is a
// loopback one (pvmd starts none). None of them waits out the 60 s that a
// host that says nothing gets.
TEST(HostsThatCannotJoin, AreNamedWithTheDaemonsReason) {
  struct Case {
    const char* what;
    std::string own_address;  // this host's name in the namespace; none: the machine's resolver
    std::string starter_body;
    std::string says;
  };
  const std::string self = test_support::host_name();
  std::vector<Case> cases = {
      {"a name that does not resolve", "", "exit 1",
       "master: --vm: host nonexistent.invalid cannot join the virtual machine: its name is "
       "unknown here (pvmd: can't gethostbyname)\n"}};
  const std::string address = network_address();
  if (namespaces_work() && !address.empty()) {
    cases.push_back({"a start the starter refuses", address,
                     "echo 'Permission denied (publickey).' >&2; exit 255",
                     std::string("master: --vm: host ") + kOtherHost +
                         " cannot join the virtual machine: its pvmd was not started "
                         "(Permission denied (publickey).; pvmd: expected version, got "
                         "\"PvmCantStart\")\n"});
    cases.push_back({"this host's name a loopback one", "127.0.0.1", "exit 1",
                     "master: --vm: this host's name " + self +
                         " resolves to the loopback address 127.0.0.1, from which pvmd starts "
                         "no other host (" +
                         kOtherHost + "): map the name to this host's network address " +
                         "(/etc/hosts)\n"});
  } else {
    std::cerr << "no mount namespace or no network address: the starts on other hosts are "
                 "not tried\n";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bed bed;
    const TempDir aside("vmaside");
    const std::string other = c.own_address.empty() ? "nonexistent.invalid" : kOtherHost;
    test_support::write_file(bed.dir.file("hosts"), self + "\n" + other + "\n");
    test_support::write_file(aside.file("etc-hosts"), "127.0.0.1 localhost\n" + c.own_address +
                                                          " " + self + "\n" + kOtherAddress + " " +
                                                          kOtherHost + "\n");
    std::vector<std::string> argv = {kMaster, "--hostfile", "hosts"};
    if (!c.own_address.empty()) argv = in_namespace(aside.file("etc-hosts"), argv);
    const RunResult r = test_support::run_program(
        argv, bed.dir.path(), bed.env({{"PVM_RSH", starter(aside, c.starter_body)}}),
        std::chrono::seconds(90));
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.says);
    expect_nothing_left(bed);
  }
}

// A process the test starts: the master with `argv` in `dir`, its
// standard output and error into files there, the termination signals at
// their default actions.
pid_t start_master(const Bed& bed, const std::vector<std::string>& argv, const Env& env) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);
    if (::chdir(bed.dir.path().c_str()) != 0) ::_exit(126);
    const int out = ::open("stdout", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open("stderr", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// The pid a process of the start wrote into `file` once it began to wait;
// -1 when it did not within a wide bound.
long pid_in(const std::string& file) {
  long pid = -1;
  test_support::wait_for(
      [&] {
        const std::string text = test_support::read_file(file).value_or("");
        if (text.empty() || text.back() != '\n') return false;
        pid = std::stol(text);
        return true;
      },
      std::chrono::seconds(60));
  return pid;
}

// SIGTERM or SIGINT while the start waits for the daemon's address file
// (a pvmd that never writes it) or for a host to join (its starter never
// returns): the master ends by the signal at once, prints nothing on
// standard output (not the echo of its input), and leaves no daemon, no
// starter and no directory. Before, a signal during the wait for a host
// did nothing until the 60 s were out. A program of its own on vm.h
// (vm_check), which installs no signal handling, ends so too.
TEST(SignalsDuringTheStart, EndTheProgramAndLeaveNothing) {
  enum class Wait { address_file, host };
  struct Case {
    const char* what;
    Wait wait;
    int signal_number;
    bool own_program = false;
  };
  std::vector<Case> cases = {
      {"SIGTERM, the address file", Wait::address_file, SIGTERM},
      {"SIGINT, the address file", Wait::address_file, SIGINT},
      {"SIGTERM, the address file, a program of its own", Wait::address_file, SIGTERM, true}};
  const std::string address = network_address();
  if (namespaces_work() && !address.empty()) {
    cases.push_back({"SIGTERM, a host", Wait::host, SIGTERM});
    cases.push_back({"SIGINT, a host", Wait::host, SIGINT});
    cases.push_back({"SIGINT, a host, a program of its own", Wait::host, SIGINT, true});
  } else {
    std::cerr << "no mount namespace or no network address: the wait for a host is not tried\n";
  }
  const std::string self = test_support::host_name();
  const std::string own = test_support::bin_dir() + "/vm_check";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bed bed;
    const TempDir aside("vmaside");
    const std::string waiting = aside.file("waiting");
    // A process of the start that writes its pid and then waits for ever.
    const std::string body =
        "echo $$ > " + waiting + ".tmp; mv " + waiting + ".tmp " + waiting + "; exec sleep 100000";
    Env env = bed.env();
    std::vector<std::string> argv = {kMaster, "--vm"};
    if (c.own_program) argv = {own, "private"};
    if (c.wait == Wait::address_file) {
      fs::create_directories(aside.file("bin"));
      test_support::write_file(aside.file("bin/pvmd"), "#!/bin/sh\n" + body + "\n");
      ::chmod(aside.file("bin/pvmd").c_str(), 0755);
      env.push_back({"PATH", aside.file("bin") + ":" + std::getenv("PATH")});
    } else {
      test_support::write_file(bed.dir.file("hosts"), self + "\n" + kOtherHost + "\n");
      test_support::write_file(aside.file("etc-hosts"), "127.0.0.1 localhost\n" + address + " " +
                                                            self + "\n" + kOtherAddress + " " +
                                                            kOtherHost + "\n");
      argv = c.own_program ? std::vector<std::string>{own, "private,hostfile=hosts"}
                           : std::vector<std::string>{kMaster, "--hostfile", "hosts"};
      argv = in_namespace(aside.file("etc-hosts"), argv);
      env.push_back({"PVM_RSH", starter(aside, body)});
    }
    const pid_t master = start_master(bed, argv, env);
    const long waiter = pid_in(waiting);
    EXPECT_GT(waiter, 0);
    ::kill(master, c.signal_number);
    int status = 0;
    ::waitpid(master, &status, 0);
    EXPECT_EQ(test_support::exit_status_of(status), 128 + c.signal_number)
        << test_support::read_file(bed.dir.file("stderr")).value_or("");
    EXPECT_EQ(test_support::read_file(bed.dir.file("stdout")).value_or("<none>"), "");
    EXPECT_TRUE(test_support::wait_for([&] { return ::kill(static_cast<pid_t>(waiter), 0) != 0; },
                                       std::chrono::seconds(10)))
        << "the waiting process " << waiter << " is left";
    expect_nothing_left(bed);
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
  EXPECT_TRUE(communicate::export_to_workers(names).ok());
  EXPECT_STREQ(std::getenv("PVM_EXPORT"), "DISPLAY:VMTEST_A:VMTEST_B:TORVO_OUT");
  ::unsetenv("PVM_EXPORT");
  EXPECT_TRUE(communicate::export_to_workers({}).ok());
  EXPECT_STREQ(std::getenv("PVM_EXPORT"), "TORVO_OUT");
  const std::vector<std::string> unset = {"VMTEST_NOT_SET"};
  const communicate::Status c = communicate::export_to_workers(unset);
  EXPECT_EQ(c.code(), communicate::StatusCode::bad_settings);
  EXPECT_EQ(c.message(),
            "the setting exports (VMTEST_NOT_SET): the variable is not set in this "
            "environment");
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
