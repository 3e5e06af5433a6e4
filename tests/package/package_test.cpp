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

#include <signal.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/work_support.h"
#include "testing/example_input.h"
#include "torvo_model.h"

namespace {

using test_support::RunResult;

const std::string kWork = PACKAGE_TEST_DIR;
const std::string kPythonDir = PYTHON_INSTALL_DIR;  // the package's place under the prefix
// The languages of the example masters. Python cannot load a library built
// with the sanitizers (their runtime must come first in the process), so
// es.py is left out of those builds.
#ifdef PACKAGE_TEST_SANITIZED
const std::vector<std::string> kEsLanguages = {"c", "cpp", "fortran"};
#else
const std::vector<std::string> kEsLanguages = {"c", "cpp", "fortran", "python"};
#endif

struct PackageRun {
  std::string name;
  std::string master;  // the master program
  std::string ep;      // where the virtual machine finds torvo
};

void PrintTo(const PackageRun& run, std::ostream* os) {
  *os << run.name;
}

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
  test_support::place_example_input(bed.dir.path());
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
  const RunResult run = test_support::run_program({test_support::bin_dir() + "/torvo_bits_master"},
                                                  bed.dir.path(), {}, std::chrono::seconds(60));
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

std::string run_name(const ::testing::TestParamInfo<PackageRun>& param) {
  return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Installed, PackageRuns, ::testing::ValuesIn(package_runs()), run_name);

// ---- The example masters: es, an evolution strategy on the pool ----

// es in `language`: built out of tree against the install (examples.sh),
// or for "python" the installed script on the installed package.
std::string es_of(const std::string& language) {
  if (language == "python") {
    return kWork + "/prefix/share/doc/popmaster/examples/masters/python/es.py";
  }
  return kWork + "/examples/masters/" + language + "/es";
}

// Runs es in `language` with `args` on a virtual machine of the installed
// torvo; `bed` keeps the machine when given.
RunResult run_es(const work_test::WorkerBed& bed, const std::string& language,
                 const std::vector<std::string>& args) {
  std::vector<std::string> argv = {es_of(language)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::pair<std::string, std::string>> env;
  if (language == "python") env.emplace_back("PYTHONPATH", kWork + "/prefix/" + kPythonDir);
  return test_support::run_program(argv, bed.dir.path(), env, std::chrono::seconds(120));
}

// The jobs the torvo tasks of `bed` told in their "jobs done=" records,
// which they write when their master has closed the pool, and how many
// tasks did.
long jobs_done(const work_test::WorkerBed& bed, int* tasks = nullptr) {
  long jobs = 0;
  if (tasks != nullptr) *tasks = 0;
  for (const auto& [name, text] : work_test::task_files(bed.out, "torvo_std")) {
    std::smatch done;
    if (tasks != nullptr && text.find("jobs done=") != std::string::npos) ++*tasks;
    if (std::regex_search(text, done, std::regex("jobs done= +([0-9]+)")))
      jobs += std::stol(done[1]);
  }
  return jobs;
}

TEST(ExampleMasters, PrintTheSameBestIndividualInEveryLanguageWithAnyNumberOfWorkers) {
  work_test::WorkerBed bed("pkges", {}, {}, kWork + "/prefix/bin", "TORVO_OUT");
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const RunResult reference = run_es(bed, "c", {"5"});
  ASSERT_EQ(reference.exit_status, 0) << reference.err;
  const auto lines = work_test::lines(reference.out);
  ASSERT_EQ(lines.size(), 10u + 1 + 20) << reference.out;
  EXPECT_EQ(lines[10].rfind("best ", 0), 0u);
  for (const std::string& language : kEsLanguages) {
    for (const std::string workers : {"1", "3", "5"}) {
      SCOPED_TRACE(language + " with " + workers + " workers");
      const RunResult r = run_es(bed, language, {workers});
      EXPECT_EQ(r.exit_status, 0) << r.err;
      EXPECT_EQ(r.out, reference.out);
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST(ExampleMasters, KilledAndStartedAgainWithTheJournalPrintTheSame) {
  work_test::WorkerBed reference_bed("pkges", {}, {}, kWork + "/prefix/bin", "TORVO_OUT");
  ASSERT_TRUE(reference_bed.vm.ok()) << reference_bed.vm.error();
  const RunResult reference = run_es(reference_bed, "c", {"3"});
  ASSERT_EQ(reference.exit_status, 0) << reference.err;
  for (const std::string language : {"c", "cpp", "fortran"}) {
    SCOPED_TRACE(language);
    // Slow jobs (400 of 25 ms on 3 workers), so that the kill comes in the
    // middle of a generation and seconds before the run's end.
    work_test::WorkerBed bed("pkgesj", {{"TORVO_DELAY_MS", "25"}}, {}, kWork + "/prefix/bin",
                             "TORVO_OUT");
    ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
    const std::string journal = bed.dir.file("es.journal");
    pid_t pid = 0;
    std::thread killer([&] {
      // Killed once the journal holds 150 results: in the fourth generation.
      test_support::wait_for(
          [&] {
            return work_test::lines(test_support::read_file(journal).value_or("")).size() > 150;
          },
          std::chrono::seconds(60));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      for (const long task : work_test::tasks_of(es_of(language), bed.vm.tmp_dir())) {
        ::kill(static_cast<pid_t>(task), SIGKILL);
        pid = static_cast<pid_t>(task);
      }
    });
    const RunResult killed = run_es(bed, language, {"3", journal});
    killer.join();
    EXPECT_NE(pid, 0);
    EXPECT_EQ(killed.exit_status, 128 + SIGKILL) << killed.err;
    // The killed master's workers end (their parent is gone).
    EXPECT_TRUE(bed.no_task_left("torvo"));
    // Its workers never took a stop notice, so they told no jobs.
    EXPECT_EQ(jobs_done(bed), 0);
    // The results kept: the journal's whole lines after its first (a kill
    // cannot tear an entry, which is handed to the system in one write).
    const std::string kept_text = test_support::read_file(journal).value_or("");
    const long kept = static_cast<long>(std::count(kept_text.begin(), kept_text.end(), '\n')) - 1;
    EXPECT_GE(kept, 150);
    const RunResult again = run_es(bed, language, {"3", journal});
    EXPECT_EQ(again.exit_status, 0) << again.err;
    EXPECT_EQ(again.out, reference.out);
    // The second run computed exactly what the journal lacked.
    int told = 0;
    test_support::wait_for([&] { return jobs_done(bed, &told) >= 0 && told == 3; });
    const long computed = jobs_done(bed);
    EXPECT_EQ(computed, 400 - kept) << again.err;
    EXPECT_GT(computed, 0);
  }
}

// The installed master with --vm on a machine where no daemon runs: it
// starts its own virtual machine, whose ep= finds the installed torvo
// beside it, prints what the built master prints, and leaves no daemon, no
// worker and no directory behind.
TEST(InstalledVm, RunsWhereNoDaemonRunsAndLeavesNothing) {
  const Outcome built = run_master(test_support::bin_dir() + "/master", test_support::bin_dir());
  ASSERT_EQ(built.run.exit_status, 0) << built.run.err;
  const test_support::TempDir dir("pkgvm");
  const test_support::TempDir tmp("pkgvmtmp");
  const test_support::TempDir no_daemon("pkgvmnone");
  test_support::place_example_input(dir.path());
  const std::string out = dir.file("out");
  const RunResult r = test_support::run_program({kWork + "/prefix/bin/master", "--vm"}, dir.path(),
                                                {{"PVM_TMP", no_daemon.path()},
                                                 {"TMPDIR", tmp.path()},
                                                 {"TORVO_OUT", out},
                                                 {"PVM_ALLOW_ROOT", "1"},
                                                 {"PVM_EXPORT", ""}},
                                                std::chrono::seconds(60));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, built.run.out);
  EXPECT_TRUE(
      work_test::files_all_contain(work_test::task_files(out, "torvo_std"), 5, "jobs done="));
  EXPECT_TRUE(test_support::wait_for([&] { return work_test::processes_under(tmp.path()).empty(); },
                                     std::chrono::seconds(30)));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  EXPECT_TRUE(std::filesystem::is_empty(no_daemon.path()));
}

// The example masters with --vm on a machine where no daemon runs: each
// starts a virtual machine of its pool's own, with TORVO_OUT set in its own
// environment only, prints what es prints on a running daemon, and leaves
// no daemon, no worker and no directory behind.
TEST(ExampleMasters, RunOnAVirtualMachineOfTheirOwnWhereNoDaemonRuns) {
  work_test::WorkerBed bed("pkgesvm", {}, {}, kWork + "/prefix/bin", "TORVO_OUT");
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const RunResult reference = run_es(bed, "c", {"3"});
  ASSERT_EQ(reference.exit_status, 0) << reference.err;
  for (const std::string& language : kEsLanguages) {
    SCOPED_TRACE(language);
    const test_support::TempDir dir("pkgesvmrun");
    const test_support::TempDir tmp("pkgesvmtmp");
    const test_support::TempDir no_daemon("pkgesvmnone");
    const std::string out = dir.file("out");
    std::vector<std::pair<std::string, std::string>> env = {{"PVM_TMP", no_daemon.path()},
                                                            {"TMPDIR", tmp.path()},
                                                            {"TORVO_OUT", out},
                                                            {"PVM_ALLOW_ROOT", "1"},
                                                            {"PVM_EXPORT", ""}};
    if (language == "python") env.emplace_back("PYTHONPATH", kWork + "/prefix/" + kPythonDir);
    const RunResult r = test_support::run_program({es_of(language), "--vm", "3"}, dir.path(), env,
                                                  std::chrono::seconds(120));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, reference.out);
    EXPECT_TRUE(
        work_test::files_all_contain(work_test::task_files(out, "torvo_std"), 3, "jobs done="));
    EXPECT_TRUE(test_support::wait_for(
        [&] { return work_test::processes_under(tmp.path()).empty(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
    EXPECT_TRUE(std::filesystem::is_empty(no_daemon.path()));
  }
}

// A program of its own on the installed shared library, elsewhere than the
// installed programs, asks for a private virtual machine: torvo by its bare
// name is the installed one (ep= holds the install's bin directory, found
// beside the library; the build tree's comes after it).
TEST(InstalledVm, AProgramElsewhereFindsTheInstalledTorvo) {
  const test_support::TempDir dir("pkgvmown");
  const test_support::TempDir tmp("pkgvmowntmp");
  const RunResult r = test_support::run_program(
      {kWork + "/examples/consumer/consumer_communicate", "vm"}, dir.path(),
      {{"PVM_TMP", tmp.path()},
       {"TMPDIR", tmp.path()},
       {"TORVO_OUT", dir.file("out")},
       {"PVM_ALLOW_ROOT", "1"},
       {"PVM_EXPORT", ""}},
      std::chrono::seconds(60));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, std::filesystem::canonical(kWork + "/prefix/bin/torvo").string() + "\n");
  EXPECT_TRUE(test_support::wait_for([&] { return work_test::processes_under(tmp.path()).empty(); },
                                     std::chrono::seconds(5)));
}

// ---- A program of one's own with two pools (tests/package/consumer) ----

// The lines of own_pool's values file that do not hold, bit for bit, what
// torvo's model gives for their inputs (at most 5 of them), and how many
// lines it has.
std::vector<std::string> values_differing(const std::string& path, int& lines) {
  std::vector<std::string> differing;
  std::ifstream file(path);
  std::string line;
  lines = 0;
  while (std::getline(file, line)) {
    ++lines;
    std::istringstream words(line);
    std::vector<double> inputs;
    std::vector<double> results;
    std::string word;
    bool after_bar = false;
    while (words >> word) {
      if (word == "|") {
        after_bar = true;
        continue;
      }
      (after_bar ? results : inputs).push_back(std::strtod(word.c_str(), nullptr));
    }
    std::vector<double> model(inputs.size());
    model.resize(static_cast<std::size_t>(torvo::evaluate(inputs, model)));
    const bool same = inputs.size() == 20 && results.size() == model.size() &&
                      std::memcmp(results.data(), model.data(), model.size() * sizeof(double)) == 0;
    if (!same && differing.size() < 5) differing.push_back(line);
  }
  return differing;
}

// The jobs the task output files `prefix`<tid> in `out` tell in their
// "jobs done=" records, which workers write when their pool closes, and
// how many tell.
long jobs_told(const std::string& out, const std::string& prefix, int& told) {
  long jobs = 0;
  told = 0;
  for (const auto& [name, text] : work_test::task_files(out, prefix)) {
    std::smatch done;
    if (std::regex_search(text, done, std::regex("jobs done= +([0-9]+)"))) {
      ++told;
      jobs += std::stol(done[1]);
    }
  }
  return jobs;
}

// own_pool, built out of tree against the installed library, on a machine
// where no daemon runs: its pools start their own private virtual machine.
// TORVO_OUT is set in its environment only (not in PVM_EXPORT) and reaches
// the workers of both pools all the same. 1000 individuals submitted and
// waited for, then 5000 evaluated, on 64 workers of the installed torvo:
// every value the model's; at the same time a pool of its own worker, in
// which one individual crashes every worker that takes it, gets that one
// back failed and the 99 others exact (the setting failed = return_failed).
// Nothing is left: no daemon, no task, no file in PVM_TMP or TMPDIR.
TEST(OwnProgram, TwoPoolsOnAPrivateMachineEvaluateExactlyAndReturnTheCrashFailed) {
  const test_support::TempDir dir("pkgown");
  const test_support::TempDir tmp("pkgowntmp");
  const test_support::TempDir no_daemon("pkgownnone");
  const std::string out = dir.file("out");
  const std::string consumer = kWork + "/examples/consumer";
  const RunResult r =
      test_support::run_program({consumer + "/own_pool", kWork + "/prefix/bin/torvo",
                                 consumer + "/own_worker", dir.file("values")},
                                dir.path(),
                                {{"PVM_TMP", no_daemon.path()},
                                 {"TMPDIR", tmp.path()},
                                 {"TORVO_OUT", out},
                                 {"PVM_ALLOW_ROOT", "1"},
                                 {"PVM_EXPORT", ""}},
                                std::chrono::seconds(240));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out,
            "open torvo ok\nopen own ok\nworkers 64 4\nsubmit torvo 1000 ok\n"
            "evaluate own 100 ok\nown failed=37 exact=99\nwait torvo 1000 ok\n"
            "evaluate torvo 5000 ok\nclose own ok\nclose torvo ok\nall steps ok\n")
      << r.err;
  int lines = 0;
  const std::vector<std::string> differing = values_differing(dir.file("values"), lines);
  EXPECT_EQ(lines, 1000 + 5000);
  EXPECT_TRUE(differing.empty()) << differing.front();
  // The 64 torvo workers tell their jobs at the close: each job once. Of
  // the own pool's seven tasks the four alive at the close tell theirs;
  // the three that crashed on individual 37 tell none.
  int told = 0;
  long jobs = 0;
  EXPECT_TRUE(test_support::wait_for(
      [&] {
        jobs = jobs_told(out, "torvo_std", told);
        return told >= 64;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(told, 64);
  EXPECT_EQ(jobs, 1000 + 5000);
  EXPECT_TRUE(test_support::wait_for(
      [&] {
        jobs_told(out, "own_worker_std", told);
        return told >= 4;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(told, 4);
  EXPECT_EQ(work_test::task_files(out, "own_worker_std").size(), 4u + 3u);
  EXPECT_TRUE(test_support::wait_for([&] { return work_test::processes_under(tmp.path()).empty(); },
                                     std::chrono::seconds(30)));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  EXPECT_TRUE(std::filesystem::is_empty(no_daemon.path()));
}

}  // namespace
