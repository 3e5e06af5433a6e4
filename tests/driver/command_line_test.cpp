// The master program run with its command-line options on a private virtual
// machine with real torvo workers: the number of workers, the worker program
// by name and by path, the run directory, and refused command lines that
// start nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/work_support.h"
#include "testing/example_input.h"

namespace {

using test_support::RunResult;
using test_support::TempDir;
using work_test::Env;

// A run directory with the bundled example input on its own virtual machine,
// whose tasks come from `ep_dir` and write into out/ (TORVO_OUT).
struct RunBed : work_test::WorkerBed {
  explicit RunBed(const std::string& ep_dir = test_support::bin_dir(), Env extra = {})
      : WorkerBed("climaster", std::move(extra), {}, ep_dir, "TORVO_OUT") {
    test_support::place_example_input(dir.path());
  }

  // Runs build/bin/master with `args` in directory `cwd` (the bed's by default).
  RunResult master(const std::vector<std::string>& args, const std::string& cwd = {}) const {
    std::vector<std::string> argv = {test_support::bin_dir() + "/master"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run_program(argv, cwd.empty() ? dir.path() : cwd, {},
                                     std::chrono::seconds(60));
  }

  std::map<std::string, std::string> torvo_files() const {
    return work_test::task_files(out, "torvo_std");
  }
};

// Standard output of the default run, with the stop notices of `workers`
// workers in the place of the default run's five.
std::string with_workers(const std::string& default_out, int workers) {
  const std::string five = work_test::kill_notices(5);
  const std::size_t at = default_out.find(five);
  if (at == std::string::npos) return "no five stop notices in: " + default_out;
  std::string out = default_out;
  out.replace(at, five.size(), work_test::kill_notices(workers));
  return out;
}

// The number of "prmhost(1)=" records (one per spawn request) in a fort.1.
std::size_t spawn_requests(const std::string& fort1) {
  std::size_t n = 0;
  for (const std::string& line : work_test::lines(fort1)) n += line.starts_with(" prmhost(1)=");
  return n;
}

// What the default run of the bundled example prints on standard output.
const std::string& default_output() {
  static const std::string out = [] {
    RunBed bed;
    if (!bed.vm.ok()) return "no virtual machine: " + bed.vm.error();
    const RunResult r = bed.master({});
    return r.exit_status == 0 && r.err.empty() ? r.out : "default run failed: " + r.err;
  }();
  return out;
}

TEST(Workers, OneAndTwelveOnOneHost) {
  ASSERT_NE(default_output().find(" plistout("), std::string::npos) << default_output();
  for (const int n : {1, 12}) {
    SCOPED_TRACE(std::to_string(n) + " workers");
    RunBed bed;
    ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
    const RunResult r = bed.master({"--workers", std::to_string(n)});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, with_workers(default_output(), n));
    EXPECT_EQ(spawn_requests(bed.fort1()), static_cast<std::size_t>(n)) << bed.fort1();
    EXPECT_TRUE(work_test::wait_for([&] { return bed.torvo_files().size() == std::size_t(n); }));
    EXPECT_TRUE(bed.no_task_left("torvo"));
  }
}

// A directory holding a copy of torvo under another name.
struct RenamedWorker {
  TempDir dir{"cliworker"};
  std::string path = dir.file("mytorvo");
  RenamedWorker() {
    std::filesystem::copy_file(test_support::bin_dir() + "/torvo", path);
    ::chmod(path.c_str(), 0755);
  }
};

TEST(WorkerProgram, ByNameOnTheEpPathAndByAbsolutePath) {
  const RenamedWorker worker;
  {
    // ep= holds only mytorvo: the default program is not found there.
    RunBed bed(worker.dir.path());
    ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
    const RunResult refused = bed.master({});
    EXPECT_EQ(refused.exit_status, 2);
    EXPECT_NE(bed.fort1().find(" trouble spawning torvo"), std::string::npos) << bed.fort1();
    // Standard error names the program and the hosts, in one line, and
    // nothing of libpvm3 (no "pvm_kill(): Bad parameter" for the error
    // codes in the failed tasks' places).
    const std::string host = test_support::host_name();
    EXPECT_EQ(refused.err, "master: worker program torvo was found on no host's ep= path (hosts " +
                               host +
                               "): give an absolute path with -w, or put it into the ep= "
                               "directory of every host (hostfile option ep=)\n");
    const RunResult missing = bed.master({"-w", worker.dir.file("none"), "-n", "2"});
    EXPECT_EQ(missing.exit_status, 2);
    // An absolute path that is not there is refused before anything is printed.
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "master: worker program " + worker.dir.file("none") +
                               ": no executable file on this host (a path with -w must name the "
                               "program on every host of the virtual machine; a bare name is "
                               "looked up on the hosts' ep= path)\n");
    const RunResult r = bed.master({"-w", "mytorvo"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, default_output());
    EXPECT_EQ(bed.torvo_files().size(), 5u);
  }
  {
    // ep= holds nothing: only the path finds the program.
    const TempDir empty("cliempty");
    RunBed bed(empty.path());
    ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
    const RunResult r = bed.master({"--worker=" + worker.path, "-n", "2"});
    EXPECT_EQ(r.exit_status, 0) << r.err << bed.fort1();
    EXPECT_EQ(r.out, with_workers(default_output(), 2));
    EXPECT_EQ(bed.torvo_files().size(), 2u);
  }
}

TEST(RunDirectory, InputAndFort1AreInTheDirectoryGiven) {
  RunBed bed;
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const TempDir elsewhere("clielsewhere");
  const RunResult r = bed.master({"-C", bed.dir.path(), "--joblog", "jobs.tsv"}, elsewhere.path());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, default_output());
  EXPECT_EQ(spawn_requests(bed.fort1()), 5u);
  EXPECT_FALSE(std::filesystem::exists(elsewhere.file("fort.1")));
  // Relative names of the options' files are taken in the run directory too.
  EXPECT_TRUE(std::filesystem::exists(bed.dir.file("jobs.tsv")));
  EXPECT_FALSE(std::filesystem::exists(elsewhere.file("jobs.tsv")));

  const RunResult missing = bed.master({"--directory", bed.dir.file("nothing")}, elsewhere.path());
  EXPECT_EQ(missing.exit_status, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "master: -C " + bed.dir.file("nothing") +
                             ": cannot change into it: No such file or directory\n");
}

// A refused command line reads nothing, writes nothing and starts nothing.
TEST(RefusedCommandLine, StartsNothing) {
  RunBed bed;
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--workers", "40"}, {"--bogus"}, {"-w"}, {"seq_d.in"}, {"--joblog", ""}}) {
    SCOPED_TRACE(args.front());
    const RunResult r = bed.master(args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("master: ")) << r.err;
    EXPECT_NE(r.err.find("\nUsage: master "), std::string::npos) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(bed.dir.file("fort.1")));
  EXPECT_FALSE(std::filesystem::exists(bed.out));
}

TEST(HelpAndVersion, GoToStandardOutputAndStartNothing) {
  RunBed bed;
  for (const char* flag : {"--help", "--version"}) {
    const RunResult r = bed.master({flag});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(r.out.empty());
  }
  EXPECT_FALSE(std::filesystem::exists(bed.dir.file("fort.1")));
}

}  // namespace
