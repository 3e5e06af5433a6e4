// The checks before a master starts its workers, through every face that
// has them: the shipped master, the functions of communicate/vm.h
// (tests/programs/vm_check), and the pool's open in C (vm_check_pool_c on
// pool_c.h) and Fortran (vm_check_pool_f on communicate_pool). Each row is
// one reason a run cannot start as asked (root without PVM_ALLOW_ROOT, no
// daemon, a program that is not there, an output variable missing or
// unusable, an export not set, a hostfile without a host), or a variable
// that reaches the workers only because the master hands it on, with what each
// face says: its status or exit status and its sentence on standard error,
// and nothing on standard output, nothing of libpvm3. A face a row does not
// apply to has no expectation there.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "communicate/pool_constants.h"
#include "support/work_support.h"
#include "testing/example_input.h"

namespace {

namespace fs = std::filesystem;
using test_support::RunResult;
using test_support::TempDir;
using work_test::Env;

enum class Face { master, vm_api, pool_c, pool_fortran };

const char* name_of(Face face) {
  switch (face) {
    case Face::master:
      return "master";
    case Face::vm_api:
      return "vm.h";
    case Face::pool_c:
      return "pool in C";
    case Face::pool_fortran:
      return "pool in Fortran";
  }
  return "?";
}

// What a face does: its exit status, and its standard error whole or (a
// master that stops after its workers are lost) its last line. Task ids
// are written T. Standard output stays empty but for a master that ran.
struct Expect {
  int exit_status = 0;
  std::string err;
  bool last_line_only = false;
};

struct Row {
  const char* what;
  bool as_root_only = false;
  bool running_vm = false;         // a virtual machine runs for this user
  Env env;                         // set for every face
  std::vector<std::string> unset;  // unset for every face
  std::vector<std::string> master_args;
  std::vector<std::string> vm_steps;
  std::vector<std::string> pool_args;  // program [exports [vm [hostfile]]]
  std::optional<Expect> master, vm_api, pool_c, pool_fortran;
};

// The text with every "worker task <digits>" as "worker task T".
std::string without_task_ids(const std::string& text) {
  static const std::regex task("worker task [0-9]+");
  return std::regex_replace(text, task, "worker task T");
}

std::string last_line(const std::string& text) {
  const std::size_t end = text.size() > 0 && text.back() == '\n' ? text.size() - 1 : text.size();
  const std::size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
  return text.substr(start == std::string::npos ? 0 : start + 1);
}

RunResult run_face(Face face, const Row& row, const std::string& dir) {
  std::vector<std::string> argv = {"/usr/bin/env"};
  for (const std::string& name : row.unset) argv.insert(argv.end(), {"-u", name});
  const std::string bin = test_support::bin_dir() + "/";
  std::vector<std::string> args;
  switch (face) {
    case Face::master:
      argv.push_back(bin + "master");
      args = row.master_args;
      break;
    case Face::vm_api:
      argv.push_back(bin + "vm_check");
      args = row.vm_steps;
      break;
    case Face::pool_c:
      argv.push_back(bin + "vm_check_pool_c");
      args = row.pool_args;
      break;
    case Face::pool_fortran:
      argv.push_back(bin + "vm_check_pool_f");
      args = {row.pool_args.empty() ? "torvo" : row.pool_args.front()};
      break;
  }
  argv.insert(argv.end(), args.begin(), args.end());
  Env env = {{"PVM_ALLOW_ROOT", "1"}};  // unless the row unsets it
  env.insert(env.end(), row.env.begin(), row.env.end());
  return test_support::run_program(argv, dir, env, std::chrono::seconds(90));
}

TEST(VmChecks, EachFaceSaysWhyARunCannotStart) {
  // The daemons of the rows get no output variable from this process.
  ::unsetenv("TORVO_OUT");
  ::unsetenv("PVM_EXPORT");
  const TempDir dir("vmcheck");
  const TempDir empty_tmp("vmchecktmp");
  test_support::place_example_input(dir.path());
  test_support::write_file(dir.file("a-file"), "");
  test_support::write_file(dir.file("no-hosts"), "# no host\n* ep=/nowhere\n");
  const std::string d = dir.path();
  const std::string host = test_support::host_name();
  const std::string no_daemon_file = empty_tmp.file("pvmd." + std::to_string(::getuid()));
  const std::string no_daemon =
      "no PVM daemon is running for this user with PVM_TMP=" + empty_tmp.path() + " (no " +
      no_daemon_file + "): start one (pvmd HOSTFILE &, or the pvm console), or ";
  const std::string pool_private =
      "give the pool the setting vm = private to start a private virtual machine for it";
  const std::string root =
      "running as root, and PVM refuses root unless PVM_ALLOW_ROOT is set: run as another user, "
      "or export PVM_ALLOW_ROOT=1 (for this program and every pvmd)";
  const std::string relative = "worker program ./no-worker: no executable file " + d +
                               "/./no-worker (a relative path is taken from the working "
                               "directory; a bare name is looked up on the hosts' ep= path)";
  const std::string nowhere =
      "worker program no_such_worker was found on no host's ep= path (hosts " + host + "): ";
  const std::string ep_remedy =
      ", or put it into the ep= directory of every host (hostfile option ep=)";
  const std::string unusable =
      "cannot use the directory " + d + "/a-file/out that TORVO_OUT names (Not a directory)";
  const std::string not_set =
      "TORVO_OUT is not set in its environment (a task gets its pvmd's "
      "environment, not its master's): set TORVO_OUT for this program, "
      "whose pool hands it to the workers";
  const std::string unset_export = "(VMCHECK_UNSET): the variable is not set in this environment";
  const std::string no_hosts =
      "(" + d + "/no-hosts): names no host (one host a line, PVM hostfile syntax)";

  const std::vector<Row> rows = {
      {"root without PVM_ALLOW_ROOT",
       true,
       false,
       {{"PVM_TMP", empty_tmp.path()}},
       {"PVM_ALLOW_ROOT"},
       {},
       {"running"},
       {},
       Expect{2, "master: " + root + "\n"},
       Expect{15, "running: root_not_allowed: " + root + "\n"},
       Expect{15, "status 15: " + root + "\n"},
       Expect{15, "status 15: " + root + "\n"}},
      {"root with an empty PVM_ALLOW_ROOT, which libpvm3 does not take for set",
       true,
       false,
       {{"PVM_TMP", empty_tmp.path()}, {"PVM_ALLOW_ROOT", ""}},
       {},
       {},
       {"running"},
       {},
       Expect{2, "master: " + root + "\n"},
       Expect{15, "running: root_not_allowed: " + root + "\n"},
       Expect{15, "status 15: " + root + "\n"},
       Expect{15, "status 15: " + root + "\n"}},
      {"no daemon",
       false,
       false,
       {{"PVM_TMP", empty_tmp.path()}},
       {},
       {},
       {"running"},
       {},
       Expect{2, "master: " + no_daemon +
                     "run with --vm to start a private virtual machine for this run\n"},
       Expect{3, "running: no_daemon: " + no_daemon + pool_private + "\n"},
       Expect{3, "status 3: " + no_daemon + pool_private + "\n"},
       Expect{3, "status 3: " + no_daemon + pool_private + "\n"}},
      {"a relative program that is no executable file",
       false,
       false,
       {{"PVM_TMP", empty_tmp.path()}},
       {},
       {"-w", "./no-worker"},
       {"running,program=./no-worker"},
       {"./no-worker"},
       Expect{2, "master: " + relative + "\n"},
       Expect{1, "running: bad_settings: " + relative + "\n"},
       Expect{1, "status 1: " + relative + "\n"},
       Expect{1, "status 1: " + relative + "\n"}},
      {"a program on no host",
       false,
       true,
       {{"TORVO_OUT", d + "/out"}},
       {},
       {"-w", "no_such_worker"},
       {},
       {"no_such_worker"},
       Expect{2, "master: " + nowhere + "give an absolute path with -w" + ep_remedy + "\n"},
       std::nullopt,
       Expect{13,
              "status 13: " + nowhere + "give the program as an absolute path" + ep_remedy + "\n"},
       Expect{13,
              "status 13: " + nowhere + "give the program as an absolute path" + ep_remedy + "\n"}},
      {"an output variable set for the program only, not for its daemon",
       false,
       true,
       {{"TORVO_OUT", d + "/out"}},
       {},
       {"-n", "1"},
       {},
       {},
       Expect{0, ""},
       std::nullopt,
       Expect{0, "status 0\n"},
       Expect{0, "status 0\n"}},
      {"no output variable",
       false,
       true,
       {},
       {"TORVO_OUT"},
       {"-n", "1", "--no-respawn"},
       {"running,master", "spawn"},
       {},
       Expect{1,
              "master: worker task T: TORVO_OUT is not set in the worker's environment: a task "
              "gets its pvmd's environment, not the master's; set it for the master and export "
              "it (master --export TORVO_OUT, or PVM_EXPORT)\n",
              true},
       Expect{16,
              "running: ok\nspawn: worker_environment: worker task T ended before its "
              "first job: " +
                  not_set + "\n"},
       Expect{0,
              "vm_check_pool_c: TORVO_OUT is not set: the workers write their task output "
              "files into " +
                  d + "/torvo-out\nstatus 0\n"},
       Expect{0,
              "vm_check_pool_f: TORVO_OUT is not set: the workers write their task output "
              "files into " +
                  d + "/torvo-out\nstatus 0\n"}},
      {"an output directory that cannot be made",
       false,
       true,
       {{"TORVO_OUT", d + "/a-file/out"}},
       {},
       {"-n", "1", "--no-respawn"},
       {"running", "spawn"},
       {},
       Expect{1, "master: worker task T: " + unusable + "\n", true},
       Expect{16,
              "running: ok\nspawn: worker_environment: worker task T ended before its first "
              "job: " +
                  unusable + ": set TORVO_OUT for this program to a directory the workers " +
                  "can write\n"},
       Expect{16, "status 16: worker task T ended before its first job: " + unusable +
                      ": set TORVO_OUT for this program to a directory the workers can write\n"},
       Expect{16, "status 16: worker task T ended before its first job: " + unusable +
                      ": set TORVO_OUT for this program to a directory the workers can write\n"}},
      {"an export of a variable that is not set",
       false,
       false,
       {{"PVM_TMP", empty_tmp.path()}},
       {"VMCHECK_UNSET"},
       {"--export", "VMCHECK_UNSET"},
       {"running,export=VMCHECK_UNSET"},
       {"-", "VMCHECK_UNSET"},
       Expect{2, "master: --export VMCHECK_UNSET: the variable is not set in this environment\n"},
       Expect{1, "running: bad_settings: the setting exports " + unset_export + "\n"},
       Expect{1, "status 1: the setting exports " + unset_export + "\n"},
       std::nullopt},
      {"a hostfile that names no host",
       false,
       false,
       {{"PVM_TMP", empty_tmp.path()}},
       {},
       {"--hostfile", "no-hosts"},
       {"private,hostfile=no-hosts"},
       {"-", "-", "private", "no-hosts"},
       Expect{2, "master: --hostfile " + d +
                     "/no-hosts: names no host (one host a line, PVM "
                     "hostfile syntax)\n"},
       Expect{17, "private: vm_failed: the setting hostfile " + no_hosts + "\n"},
       Expect{17, "status 17: the setting hostfile " + no_hosts + "\n"},
       std::nullopt},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.as_root_only && ::geteuid() != 0) continue;
    std::optional<test_support::PrivateVm> vm;
    if (row.running_vm) {
      vm.emplace(test_support::VmOptions{test_support::bin_dir(), d, {}});
      ASSERT_TRUE(vm->ok()) << vm->error();
    }
    for (const Face face : {Face::master, Face::vm_api, Face::pool_c, Face::pool_fortran}) {
      const std::optional<Expect>& expect = face == Face::master   ? row.master
                                            : face == Face::vm_api ? row.vm_api
                                            : face == Face::pool_c ? row.pool_c
                                                                   : row.pool_fortran;
      if (!expect) continue;
      SCOPED_TRACE(name_of(face));
      fs::remove_all(dir.file("torvo-out"));
      const RunResult r = run_face(face, row, d);
      EXPECT_EQ(r.exit_status, expect->exit_status) << r.err;
      const std::string err = without_task_ids(r.err);
      EXPECT_EQ(expect->last_line_only ? last_line(err) : err, expect->err);
      if (face != Face::master || !row.running_vm) {
        EXPECT_EQ(r.out, "");
      }
      EXPECT_EQ(r.err.find("libpvm"), std::string::npos) << r.err;
    }
    if (vm) {
      vm->halt();
      ::unsetenv("PVM_TMP");
    }
  }
}

// The users of one process share its one virtual machine: a second user
// asking for the same one shares it, the last release halts a private one,
// and another one is refused as busy while the first has users, and for
// good once the process has been enrolled in another kind (libpvm3 keeps
// its first PVM_TMP). A later private virtual machine works as the first.
TEST(VmUsers, ShareOneVirtualMachinePerProcess) {
  const TempDir dir("vmusers");
  const TempDir tmp("vmuserstmp");
  test_support::write_file(dir.file("hosts"), test_support::host_name() + "\n");
  const std::string hostfile = dir.file("hosts");
  const std::string busy_other =
      "busy: this program uses a private virtual machine already, and a process reaches one "
      "virtual machine only: ask for the same one (the settings vm and hostfile), or close what "
      "uses it first";
  const std::string busy_running =
      "busy: this program uses the virtual machine running for this user already, and a process "
      "reaches one virtual machine only: ask for the same one (the settings vm and hostfile), or "
      "close what uses it first";
  const std::string busy_after_private =
      "busy: this program has had a private virtual machine, and libpvm3 reaches no other kind "
      "in the same process: ask for a private one again, or reach the one running for this user "
      "from a new process";
  const std::string busy_after_running =
      "busy: this program has been connected to the virtual machine running for this user, and "
      "libpvm3 reaches no other in the same process: ask for that one again, or start a private "
      "one in a new process";
  struct Case {
    const char* what;
    bool running_vm;
    std::vector<std::string> steps;
    std::string says;
    int exit_status;
  };
  const std::vector<Case> cases = {
      {"a private one shared, halted at the last release, and another one after",
       false,
       {"private", "private", "private,hostfile=hosts", "release", "release", "private", "start=1",
        "release", "running"},
       "private: ok\nprivate: ok\nprivate: " + busy_other +
           "\nrelease: private virtual machine up\nrelease\nprivate: ok\nstart: 1\nrelease\n"
           "running: " +
           busy_after_private + "\n",
       2},
      {"the running one shared, and no private one after",
       true,
       {"running", "running", "private", "release", "release", "private"},
       "running: ok\nrunning: ok\nprivate: " + busy_running +
           "\nrelease\nrelease\nprivate: " + busy_after_running + "\n",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<test_support::PrivateVm> vm;
    if (c.running_vm) {
      vm.emplace(test_support::VmOptions{test_support::bin_dir(), dir.path(), {}});
      ASSERT_TRUE(vm->ok()) << vm->error();
    }
    std::vector<std::string> argv = {test_support::bin_dir() + "/vm_check"};
    argv.insert(argv.end(), c.steps.begin(), c.steps.end());
    Env env = {{"PVM_ALLOW_ROOT", "1"}, {"TMPDIR", tmp.path()}, {"TORVO_OUT", dir.file("out")}};
    if (!c.running_vm) env.push_back({"PVM_TMP", tmp.path()});
    const RunResult r = test_support::run_program(argv, dir.path(), env, std::chrono::seconds(90));
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(r.err, c.says);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "a private virtual machine's directory is left";
    EXPECT_TRUE(work_test::processes_under(tmp.path()).empty());
    if (vm) {
      vm->halt();
      ::unsetenv("PVM_TMP");
    }
  }
}

// A private virtual machine that cannot start (a host of its hostfile has
// an unknown name) leaves the process as it found it, libpvm3's connection
// to its daemon forgotten: the next pool of the process, with a good
// hostfile, opens and computes at once. At its close the halt waits for
// the workers to take their stop notice, however late they take it.
TEST(VmUsers, AFailedPrivateVmLeavesNothingInTheWayOfTheNext) {
  const TempDir dir("vmfailed");
  const TempDir tmp("vmfailedtmp");
  const std::string host = test_support::host_name();
  test_support::write_file(dir.file("hosts"), host + "\n");
  test_support::write_file(dir.file("bad-hosts"), host + "\nno-such-host.invalid\n");
  const RunResult r = test_support::run_program(
      {test_support::bin_dir() + "/pool_c_master",
       "open:worktest_worker:2:1:-:-:hostfile=bad-hosts",
       "open:worktest_worker:2:1:-:-:hostfile=hosts", "eval:4:5:3:0", "close"},
      dir.path(),
      {{"PVM_ALLOW_ROOT", "1"},
       {"PVM_TMP", tmp.path()},
       {"TMPDIR", tmp.path()},
       {"WORKTEST_OUT", dir.file("out")},
       {"WORKTEST_STOP_PAUSE_MS", "300"},
       {"TORVO_OUT", dir.file("out")}},
      std::chrono::seconds(120));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out,
            "open 17\nmessage: the private virtual machine: host no-such-host.invalid cannot join "
            "the virtual machine: its name is unknown here (pvmd: can't gethostbyname)\nopen 0\n"
            "eval 1 0 m=3 results=ok\nclose 0\n");
  const auto workers = work_test::task_files(dir.file("out"), "worktest_worker_std");
  EXPECT_EQ(workers.size(), 2u);
  for (const auto& [name, text] : workers) {
    EXPECT_NE(text.find("stop notice"), std::string::npos) << name << ":\n" << text;
  }
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "a private virtual machine's directory is left";
  EXPECT_TRUE(work_test::processes_under(tmp.path()).empty());
}

// A program of its own that is not beside torvo starts a private virtual
// machine: torvo by its bare name is found all the same (ep= holds, beside
// the program's own directory, the install's and the build tree's bin).
TEST(VmUsers, AProgramElsewhereFindsTorvo) {
  const TempDir dir("vmelsewhere");
  const TempDir tmp("vmelsewheretmp");
  fs::copy_file(test_support::bin_dir() + "/vm_check", dir.file("vm_check"));
  const RunResult r = test_support::run_program(
      {dir.file("vm_check"), "private", "start=1", "kill", "release"}, dir.path(),
      {{"PVM_ALLOW_ROOT", "1"},
       {"PVM_TMP", tmp.path()},
       {"TMPDIR", tmp.path()},
       {"TORVO_OUT", dir.file("out")}},
      std::chrono::seconds(60));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "private: ok\nstart: 1\nkill: 1\nrelease\n");
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// A program that leaves a child running (a plain fork, or a job that
// system() left) and is then killed outright: its workers end all the
// same, as they do when their master ends, because the child holds none
// of libpvm3's descriptors and the daemon sees the program go.
TEST(ChildOfTheProgram, KeepsNoWorkerAlive) {
  ::unsetenv("TORVO_OUT");
  const TempDir dir("vmchild");
  test_support::PrivateVm vm(test_support::VmOptions{test_support::bin_dir(), dir.path(), {}});
  ASSERT_TRUE(vm.ok()) << vm.error();
  const std::string torvo = test_support::bin_dir() + "/torvo";
  for (const char* step : {"fork", "system"}) {
    SCOPED_TRACE(step);
    const pid_t program = ::fork();
    if (program == 0) {
      if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
      ::setenv("PVM_ALLOW_ROOT", "1", 1);
      ::setenv("TORVO_OUT", dir.file("out").c_str(), 1);
      const std::string bin = test_support::bin_dir() + "/vm_check";
      ::execl(bin.c_str(), bin.c_str(), "running", "start=3", step, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const std::string ready = dir.file("ready." + std::to_string(program));
    ASSERT_TRUE(
        test_support::wait_for([&] { return fs::exists(ready); }, std::chrono::seconds(60)));
    const std::vector<std::string> words =
        work_test::words(test_support::read_file(ready).value_or(""));
    ASSERT_EQ(words.size(), 4u);  // the child, three workers
    const auto child = static_cast<pid_t>(std::stol(words[0]));
    EXPECT_TRUE(test_support::wait_for(
        [&] { return work_test::tasks_of(torvo, vm.tmp_dir()).size() == 3; }));
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    EXPECT_TRUE(test_support::wait_for(
        [&] { return work_test::tasks_of(torvo, vm.tmp_dir()).empty(); }, std::chrono::seconds(30)))
        << work_test::tasks_of(torvo, vm.tmp_dir()).size() << " workers left";
    EXPECT_EQ(::kill(child, 0), 0) << "the child should still live";
    ::kill(child, SIGKILL);
  }
  ::unsetenv("PVM_TMP");
}

}  // namespace
