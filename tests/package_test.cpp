// The installed package at work: the master run on a private virtual
// machine with each example worker built out of tree against the installed
// library (C, Fortran, FORTRAN 77, and the C worker built from pkg-config's
// compiler line) in the place of torvo, with the installed torvo found
// through the PVM_SPAWN_DIR link, and with the master and torvo unpacked
// from the Debian package. Each run must print, byte for byte, what the run
// with the built C++ torvo prints, and leave the same task output files
// apart from the task ids in them and the share of the jobs each worker got.
//
// A second run per worker checks its values bit for bit (torvo_bits_master).
//
// The fixtures (tests/package/*.sh) install, build the examples and unpack
// the package into PACKAGE_TEST_DIR first. The test's argument names the run:
//   package_test --gtest_filter=PackageRuns.*/<name>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "work_support.h"

namespace {

using test_support::RunResult;

const std::string kWork = PACKAGE_TEST_DIR;

struct PackageRun {
  std::string name;
  std::string master;  // the master program
  std::string ep;      // where the virtual machine finds torvo
};

void PrintTo(const PackageRun& run, std::ostream* os) { *os << run.name; }

// What one master run left: its standard output and status, and the task
// output files of its workers, normalised, by member index.
struct Outcome {
  RunResult run;
  std::map<long, std::string> workers;
  long jobs = 0;  // jobs done, over all workers
};

// A task output file with its task ids, its directory and its job count
// put as words, and runs of blanks as one: what must not differ between
// two runs of the same population.
std::string normalised(std::string text, const std::string& out_dir, long* jobs) {
  text = std::regex_replace(text, std::regex(out_dir), "OUT");
  text = std::regex_replace(text, std::regex("_std[0-9]+"), "_stdTID");
  text = std::regex_replace(text, std::regex("mptid= +-?[0-9]+"), "mptid= MPTID");
  std::smatch done;
  if (std::regex_search(text, done, std::regex("jobs done= +([0-9]+)"))) {
    *jobs += std::stol(done[1]);
  }
  text = std::regex_replace(text, std::regex("jobs done= +[0-9]+"), "jobs done= N");
  return std::regex_replace(text, std::regex(" +"), " ");
}

Outcome run_master(const std::string& master, const std::string& ep) {
  work_test::WorkerBed bed("pkgrun", {}, {}, ep, "TORVO_OUT");
  Outcome outcome;
  if (!bed.vm.ok()) {
    outcome.run.err = "no virtual machine: " + bed.vm.error();
    return outcome;
  }
  for (const char* file : {"seq_d.in", "seq_t.in"}) {
    test_support::write_file(
        bed.dir.file(file),
        test_support::read_file(std::string(PACKAGE_EXAMPLES_DIR) + "/" + file).value_or(""));
  }
  outcome.run = test_support::run_program({master}, bed.dir.path(), {}, std::chrono::seconds(60));
  // The workers write their last record after the master has sent the stop
  // notices and ended.
  test_support::wait_for([&] {
    return work_test::files_all_contain(work_test::task_files(bed.out, "torvo_std"), 5,
                                        "jobs done=");
  });
  for (const auto& [name, text] : work_test::task_files(bed.out, "torvo_std")) {
    const long me = work_test::value_after(text, "me=").value_or(-1);
    outcome.workers[me] = normalised(text, bed.out, &outcome.jobs);
  }
  return outcome;
}

class PackageRuns : public ::testing::TestWithParam<PackageRun> {};

TEST_P(PackageRuns, PrintWhatTheBuiltMasterAndTorvoPrint) {
  const Outcome expected = run_master(test_support::bin_dir() + "/master", test_support::bin_dir());
  ASSERT_EQ(expected.run.exit_status, 0) << expected.run.err;
  ASSERT_EQ(expected.workers.size(), 5u);

  const Outcome got = run_master(GetParam().master, GetParam().ep);
  EXPECT_EQ(got.run.exit_status, 0) << got.run.err;
  EXPECT_EQ(got.run.out, expected.run.out);
  EXPECT_EQ(got.workers, expected.workers);
  EXPECT_EQ(got.jobs, expected.jobs);
}

// The printed results have 15 digits; the worker's values must agree with
// the C++ model to the last bit, over many orders of magnitude.
TEST_P(PackageRuns, ComputeTheValuesOfTheCppModelToTheLastBit) {
  work_test::WorkerBed bed("pkgbits", {}, {}, GetParam().ep, "TORVO_OUT");
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const RunResult run = test_support::run_program(
      {test_support::bin_dir() + "/torvo_bits_master"}, bed.dir.path(), {}, std::chrono::seconds(60));
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find(work_test::record("values equal=", 2000)), std::string::npos) << run.out;
}

std::vector<PackageRun> package_runs() {
  const std::string master = test_support::bin_dir() + "/master";
  return {
      {"c", master, kWork + "/examples/c"},
      {"fortran", master, kWork + "/examples/fortran"},
      {"f77", master, kWork + "/examples/f77"},
      {"pkgconfig", master, kWork + "/examples/pkgconfig"},
      {"spawnlink", kWork + "/linkprefix/bin/master", kWork + "/pvmhome/pvm3/bin/LINUX64"},
      {"deb", kWork + "/deb/root/usr/bin/master", kWork + "/deb/root/usr/bin"},
  };
}

std::string run_name(const ::testing::TestParamInfo<PackageRun>& param) { return param.param.name; }

INSTANTIATE_TEST_SUITE_P(Installed, PackageRuns, ::testing::ValuesIn(package_runs()), run_name);

}  // namespace
