// The master program end to end on a private virtual machine: undisturbed
// runs compared byte for byte with the records expected from the inputs and
// the torvo model (results), and runs with lost workers and a lost master
// (losses). One namespace per scenario.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "communicate/communicate.h"
#include "platform/host.h"
#include "records/format.h"
#include "support/work_support.h"
#include "testing/population.h"
#include "torvo_model.h"

// The master program end to end: build/bin/master in a fresh working
// directory with generated seq_d.in and seq_t.in, on a private virtual
// machine whose torvo tasks write into out/. Its standard output is compared
// byte for byte with the records expected from the inputs and the torvo
// model: the tables, one "ict=" record and two index lines per cycle, the
// parameter list, five stop-notice lines and the result list.
namespace results {

namespace {

using test_support::Population;
using work_test::index_line;
using work_test::record;
using work_test::record_of;
using Indices = Population::Indices;

// A population of `n` individuals whose zones pick entries all over the tables.
Population population(int n) {
  return Population(
      n, {.density = [](int i) { return 0.25 * i + 0.5; },
          .temperature = [](int i) { return 200.0 + 50.0 * i; },
          .density_index = [](int p, int z) { return (p * 7 + z * 3) % 10 + 1; },
          .temperature_index = [](int p, int z) { return (p * 3 + z * 7 + 1) % 10 + 1; }});
}

// Results of one individual: the torvo model, or its pressures alone.
std::vector<double> results(const std::vector<double>& job, bool pressures_only) {
  std::array<double, Population::kValues> out{};
  const std::int32_t n = torvo::evaluate(job, out);
  std::vector<double> values(out.begin(), out.begin() + n);
  if (!pressures_only) return values;
  std::vector<double> pressures;
  for (std::size_t i = 0; i < values.size(); i += 2) pressures.push_back(values[i]);
  return pressures;
}

// Everything the master prints for `pop`.
std::string expected_output(const Population& pop, bool pressures_only) {
  std::string out = record_of("densarray=", pop.density) + record_of("temparray=", pop.temperature);
  for (int c = 1; c <= pop.size; ++c) {
    out += record("ict=", c);
    out += index_line(pop.temperature_index[static_cast<std::size_t>(c - 1)]);
    out += index_line(pop.density_index[static_cast<std::size_t>(c - 1)]);
  }
  // The cycle that meets the end of the files repeats the last index lines.
  const Indices last_t = pop.size == 0 ? Indices{} : pop.temperature_index.back();
  const Indices last_d = pop.size == 0 ? Indices{} : pop.density_index.back();
  out += record("ict=", pop.size + 1) + index_line(last_t) + index_line(last_d);
  out += record("ipopsize=", pop.size);
  std::int32_t k = 0;
  for (int p = 1; p <= pop.size; ++p) {
    for (double v : pop.individual(p)) out += record("plistin(", ++k, ")=", v);
  }
  out += work_test::kill_notices(5);
  k = 0;
  for (int p = 1; p <= pop.size; ++p) {
    for (double v : results(pop.individual(p), pressures_only))
      out += record("plistout(", ++k, ")=", v);
  }
  return out;
}

// A master run directory on its own virtual machine, whose torvo comes from
// `ep_dir` and writes into out/ (TORVO_OUT).
struct MasterRun : work_test::WorkerBed {
  test_support::RunResult result;

  explicit MasterRun(const std::string& ep_dir)
      : WorkerBed("workmaster", {}, {}, ep_dir, "TORVO_OUT") {}

  void run(const Population& pop) {
    pop.write(dir.path());
    result = run_master(std::chrono::seconds(60));
  }
};

class MasterEndToEnd : public testing::TestWithParam<int> {};

TEST_P(MasterEndToEnd, PrintsEveryIndividualsResultsInOrder) {
  const Population pop = population(GetParam());
  MasterRun m(test_support::bin_dir());
  ASSERT_TRUE(m.vm.ok()) << m.vm.error();
  m.run(pop);
  EXPECT_EQ(m.result.exit_status, 0) << m.result.err;
  EXPECT_EQ(m.result.out, expected_output(pop, false));

  // Five torvo tasks, each with its banner, its member index and its share
  // of the jobs; every job was done once.
  // The master does not wait for its workers to end: wait for their last record.
  std::map<std::string, std::string> files;
  ASSERT_TRUE(work_test::wait_for([&] {
    files = work_test::task_files(m.out, "torvo_std");
    return work_test::files_all_contain(files, 5, " jobs done=");
  })) << files.size()
      << " task output files";
  records::NameField host;
  platform::getcompname(host.chars, 30);
  std::set<long> members;
  std::set<long> parents;
  long jobs = 0;
  for (const auto& [name, text] : files) {
    SCOPED_TRACE(name);
    const std::string path = m.out + "/" + name;
    const auto parent = work_test::value_after(text, "mptid=");
    ASSERT_TRUE(parent);
    parents.insert(*parent);
    EXPECT_TRUE(text.starts_with(work_test::banner(path, host, static_cast<std::int32_t>(*parent))))
        << text;
    members.insert(work_test::value_after(text, "me=").value_or(-1));
    const auto lines = work_test::lines(text);
    ASSERT_FALSE(lines.empty());
    const auto last = work_test::words(lines.back());
    ASSERT_EQ(last.size(), 3u);
    EXPECT_EQ(last[0] + " " + last[1], "jobs done=");
    jobs += std::stol(last[2]);
  }
  EXPECT_EQ(members, (std::set<long>{0, 1, 2, 3, 4}));
  ASSERT_EQ(parents.size(), 1u);
  EXPECT_GT(*parents.begin(), 0);
  EXPECT_EQ(jobs, pop.size);
}

INSTANTIATE_TEST_SUITE_P(Populations, MasterEndToEnd, testing::Values(0, 2, 4, 5, 7, 100),
                         [](const testing::TestParamInfo<int>& p) {
                           return "size" + std::to_string(p.param);
                         });

// Workers that answer with another count than the master's 20: the result
// list follows the workers' count.
TEST(MasterEndToEndCounts, ResultCountFollowsTheWorkers) {
  const Population pop = population(7);
  MasterRun m(test_support::bin_dir() + "/alt");
  ASSERT_TRUE(m.vm.ok()) << m.vm.error();
  m.run(pop);
  EXPECT_EQ(m.result.exit_status, 0) << m.result.err;
  EXPECT_EQ(m.result.out, expected_output(pop, true));
}

}  // namespace

}  // namespace results

// The master program end to end with lost workers and a lost master, on a
// private virtual machine: a worker that ends on one individual (bin/lossy's
// torvo), an individual that takes every worker down with it, torvo tasks
// killed from outside in the middle of a run, and the master killed in the
// middle of a run. A run that loses no result prints exactly what an
// undisturbed run of the same population prints.
namespace losses {

namespace {

using test_support::RunResult;
using test_support::TempDir;
using work_test::Env;
using work_test::record;

constexpr int kWorkers = 5;

// Temperature table entry i (1..10); individual p (1..10) has entry p in
// zone 1, so the first value of its job names it.
double temperature(int i) {
  return 200.0 + 50.0 * i;
}

// The population of `n` individuals (seq_d.in and seq_t.in).
test_support::Population population(int n) {
  return test_support::Population(
      n, {.density = [](int i) { return 0.25 * i + 0.5; },
          .temperature = temperature,
          .density_index = [](int p, int z) { return (p * 3 + z) % 10 + 1; },
          .temperature_index = [](int p, int z) { return (p + z - 2) % 10 + 1; }});
}

// One master run directory on its own virtual machine, whose torvo comes
// from `ep_dir` and whose tasks see `env` and write into out/ (TORVO_OUT).
struct MasterBed : work_test::WorkerBed {
  MasterBed(const std::string& ep_dir, Env extra)
      : WorkerBed("lossmaster", std::move(extra), {}, ep_dir, "TORVO_OUT") {}

  RunResult run(int individuals, const std::vector<std::string>& options = {}) {
    population(individuals).write(dir.path());
    return run_master(std::chrono::seconds(40), options);
  }

  std::vector<long> tasks(const std::string& program) const {
    return work_test::tasks_of(test_support::bin_dir() + "/" + program, vm.tmp_dir());
  }
};

// Each of the kWorkers workers left a task output file that holds the
// report of its master's end.
void expect_every_worker_saw_its_master_end(const MasterBed& bed) {
  const auto files = work_test::task_files(bed.dir.file("out"), "torvo_std");
  EXPECT_EQ(files.size(), static_cast<std::size_t>(kWorkers));
  for (const auto& [name, text] : files) {
    EXPECT_NE(text.find(" ERROR x_rdat_p: parent task ended, mptid="), std::string::npos)
        << name << ":\n"
        << text;
  }
}

// What the master prints for `individuals` when nothing is lost.
std::string undisturbed_output(int individuals) {
  MasterBed bed(test_support::bin_dir(), {});
  if (!bed.vm.ok()) return "no virtual machine: " + bed.vm.error();
  const RunResult run = bed.run(individuals);
  return run.exit_status == 0 ? run.out : "undisturbed run failed: " + run.err;
}

using work_test::lost_jobs;

std::string lossy_dir() {
  return test_support::bin_dir() + "/lossy";
}

// Env of bin/lossy's torvo: end on individual `p`, only once when `mark` is given.
Env die_on(int p, const std::string& mark) {
  Env env = {{"TORVO_DIE_T1", std::to_string(temperature(p))}};
  if (!mark.empty()) env.emplace_back("TORVO_DIE_MARK", mark);
  return env;
}

// A worker lost on one individual costs the run nothing: the individual is
// computed again, wherever in the run the loss falls.
TEST(LostWorker, RunPrintsWhatAnUndisturbedRunPrints) {
  constexpr int kIndividuals = 10;
  const std::string expected = undisturbed_output(kIndividuals);
  ASSERT_NE(expected.find(" plistout("), std::string::npos) << expected;
  for (const int individual : {2, 8, 10}) {  // first round, refill, the last job
    SCOPED_TRACE("individual " + std::to_string(individual));
    TempDir marks("lossmark");
    MasterBed bed(lossy_dir(), die_on(individual, marks.file("died")));
    ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
    const RunResult run = bed.run(kIndividuals);
    EXPECT_EQ(run.exit_status, 0) << run.err << bed.fort1();
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(lost_jobs(bed.fort1()), std::vector<int>{individual}) << bed.fort1();
    EXPECT_TRUE(bed.no_task_left("torvo"));
  }
}

// An individual that takes down every worker it is given stops the run
// after its third loss, before it can take all five.
TEST(LostWorker, PoisonousIndividualEndsTheRunAfterThreeLosses) {
  MasterBed bed(lossy_dir(), die_on(3, ""));
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const RunResult run = bed.run(10);
  EXPECT_EQ(run.exit_status, communicate::kErrorExit) << run.err;
  EXPECT_TRUE(
      run.out.ends_with(record("ERROR x_cque_c: job lost with its worker 3 times, job=", 3)))
      << run.out;
  EXPECT_EQ(run.out.find("plistout("), std::string::npos);
  EXPECT_EQ(run.out.find("Kill notice"), std::string::npos);
  EXPECT_EQ(lost_jobs(bed.fort1()), (std::vector<int>{3, 3, 3})) << bed.fort1();
  EXPECT_TRUE(bed.no_task_left("torvo"));
}

// Runs the master of `bed` (with `options`) on a thread, and once its
// workers have worked for `after`, sends `signal` to the tasks `victims`
// picks from the torvo tasks and the master.
RunResult run_and_kill(
    MasterBed& bed, int individuals, std::chrono::milliseconds after,
    const std::function<std::vector<long>(const std::vector<long>& torvo,
                                          const std::vector<long>& master)>& victims,
    const std::vector<std::string>& options = {}, int signal = SIGKILL) {
  RunResult result;
  std::thread master([&] { result = bed.run(individuals, options); });
  const bool started = work_test::wait_for([&] { return bed.tasks("torvo").size() == kWorkers; });
  if (started) {
    std::this_thread::sleep_for(after);
    for (long pid : victims(bed.tasks("torvo"), bed.tasks("master")))
      ::kill(static_cast<pid_t>(pid), signal);
  }
  master.join();
  EXPECT_TRUE(started) << "the workers did not start";
  return result;
}

// Workers of the kill tests spend this long on each individual, and the
// runs that are disturbed in their middle have kLongRun individuals: 20
// rounds of it, seconds after the disturbance comes on a busy machine too.
const Env kSlowWorkers = {{"TORVO_DELAY_MS", "150"}};
constexpr int kLongRun = 100;

TEST(KilledWorker, RunFinishesOnTheOtherWorkers) {
  constexpr int kIndividuals = kLongRun;
  const std::string expected = undisturbed_output(kIndividuals);
  MasterBed bed(test_support::bin_dir(), kSlowWorkers);
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const RunResult run = run_and_kill(bed, kIndividuals, std::chrono::milliseconds(300),
                                     [](const std::vector<long>& torvo, const std::vector<long>&) {
                                       return std::vector<long>{torvo.front()};
                                     });
  EXPECT_EQ(run.exit_status, 0) << run.err << bed.fort1();
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(lost_jobs(bed.fort1()).size(), 1u) << bed.fort1();
  EXPECT_TRUE(bed.no_task_left("torvo"));
}

TEST(KilledWorker, EveryWorkerKilledEndsTheRunWithAnError) {
  MasterBed bed(test_support::bin_dir(), kSlowWorkers);
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const RunResult run =
      run_and_kill(bed, kLongRun, std::chrono::milliseconds(300),
                   [](const std::vector<long>& torvo, const std::vector<long>&) { return torvo; },
                   {"--no-respawn"});
  EXPECT_EQ(run.exit_status, communicate::kErrorExit) << run.err;
  const auto lines = work_test::lines(run.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with(" ERROR x_cque_c: no member left, jobs without result="))
      << run.out;
  EXPECT_EQ(run.out.find("plistout("), std::string::npos);
  EXPECT_EQ(lost_jobs(bed.fort1()).size(), static_cast<std::size_t>(kWorkers)) << bed.fort1();
}

// By default every lost worker is replaced: the run keeps its five workers
// and ends as an undisturbed one.
TEST(KilledWorker, EveryWorkerKilledIsReplacedAndTheRunFinishes) {
  constexpr int kIndividuals = kLongRun;
  const std::string expected = undisturbed_output(kIndividuals);
  MasterBed bed(test_support::bin_dir(), kSlowWorkers);
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const RunResult run =
      run_and_kill(bed, kIndividuals, std::chrono::milliseconds(300),
                   [](const std::vector<long>& torvo, const std::vector<long>&) { return torvo; });
  EXPECT_EQ(run.exit_status, 0) << run.err << bed.fort1();
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(work_test::lost_members(bed.fort1()).size(), static_cast<std::size_t>(kWorkers))
      << bed.fort1();
  int replaced = 0;
  for (const std::string& line : work_test::lines(bed.fort1()))
    replaced += line.starts_with(" REPLACED member") ? 1 : 0;
  EXPECT_EQ(replaced, kWorkers) << bed.fort1();
  // The five new tasks take the stop notice and end.
  int ended_normally = 0;
  EXPECT_TRUE(work_test::wait_for([&] {
    ended_normally = 0;
    for (const auto& [name, text] : work_test::task_files(bed.dir.file("out"), "torvo_std"))
      ended_normally += text.find(" jobs done=") != std::string::npos ? 1 : 0;
    return ended_normally == kWorkers;
  })) << ended_normally;
  EXPECT_TRUE(bed.no_task_left("torvo"));
}

// Records of fort.1 that begin with `head`.
int count_records(const std::string& fort1, const std::string& head) {
  int n = 0;
  for (const std::string& line : work_test::lines(fort1)) n += line.starts_with(" " + head) ? 1 : 0;
  return n;
}

struct StoppedCase {
  const char* what;
  std::vector<std::string> options;
  int individuals;
  std::vector<std::pair<std::string, int>> records;  // record heads in fort.1 and their count
};

// A worker stopped with SIGSTOP (alive and silent) no longer holds the run
// up when a job timeout or the straggler factor is given: the run ends as
// an undisturbed one and the stopped task is killed. Jobs take 300 ms; the
// job timeout, 3 s, is 10 times that, and 100 individuals leave work for
// about 3 s more when it strikes, so that the replacement comes while the
// run goes on.
TEST(StoppedWorker, RunFinishesWithAJobTimeoutOrStragglerCopies) {
  const std::vector<StoppedCase> cases = {
      {"--job-timeout",
       {"--job-timeout", "3"},
       100,
       {{"TIMEOUT member", 1}, {"REPLACED member", 1}}},
      {"--straggler", {"--straggler", "3"}, 60, {{"COPY of job", 1}, {"LATE attempt stopped", 1}}},
  };
  for (const StoppedCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string expected = undisturbed_output(c.individuals);
    MasterBed bed(test_support::bin_dir(), {{"TORVO_DELAY_MS", "300"}});
    ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
    const RunResult run = run_and_kill(
        bed, c.individuals, std::chrono::milliseconds(300),
        [](const std::vector<long>& torvo, const std::vector<long>&) {
          return std::vector<long>{torvo.front()};
        },
        c.options, SIGSTOP);
    EXPECT_EQ(run.exit_status, 0) << run.err << bed.fort1();
    EXPECT_EQ(run.out, expected);
    for (const auto& [head, count] : c.records) {
      EXPECT_EQ(count_records(bed.fort1(), head), count) << head << "\n" << bed.fort1();
    }
    EXPECT_TRUE(bed.no_task_left("torvo"));
  }
}

// Forged messages from a task that is no worker (worktest_rogue): a result
// with the jobs' tag and a loss report to the master, a loss report naming
// the master to a worker. Each leaves an IGNORED record and the run ends as
// an undisturbed one.
TEST(ForgedMessage, MasterRunEndsAsAnUndisturbedOne) {
  constexpr int kIndividuals = kLongRun;
  const std::string expected = undisturbed_output(kIndividuals);
  MasterBed bed(test_support::bin_dir(), kSlowWorkers);
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const auto rogue = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {test_support::bin_dir() + "/worktest_rogue"};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(test_support::run_program(argv, bed.dir.path()).exit_status, 0);
  };
  RunResult run;
  std::thread master([&] { run = bed.run(kIndividuals); });
  std::map<std::string, std::string> files;
  const bool started = work_test::wait_for([&] {
    files = work_test::task_files(bed.dir.file("out"), "torvo_std");
    return files.size() == kWorkers && std::all_of(files.begin(), files.end(), [](const auto& f) {
             return f.second.find(" me=") != std::string::npos;
           });
  });
  std::string worker_tid;
  if (started) {
    const std::string master_tid =
        std::to_string(work_test::value_after(files.begin()->second, "mptid=").value_or(0));
    worker_tid = files.begin()->first.substr(std::string("torvo_std").size());
    rogue({"result", master_tid});
    rogue({"loss", master_tid, worker_tid});
    rogue({"loss", worker_tid, master_tid});
  }
  master.join();
  ASSERT_TRUE(started) << "the workers did not start";
  EXPECT_EQ(run.exit_status, 0) << run.err << bed.fort1();
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(count_records(bed.fort1(), "IGNORED message from task"), 1) << bed.fort1();
  EXPECT_EQ(count_records(bed.fort1(), "IGNORED loss report from task"), 1) << bed.fort1();
  EXPECT_TRUE(work_test::lost_members(bed.fort1()).empty()) << bed.fort1();
  // Once every worker has ended, the one sent the forged report has its
  // record and ended normally.
  EXPECT_TRUE(bed.no_task_left("torvo"));
  const std::string worker =
      test_support::read_file(bed.dir.file("out/torvo_std" + worker_tid)).value_or("");
  EXPECT_NE(worker.find(" IGNORED loss report from task"), std::string::npos) << worker;
  EXPECT_NE(worker.find(" jobs done="), std::string::npos) << worker;
}

// A killed master leaves no worker behind: each one ends once the job in
// hand is done, with its record.
TEST(KilledMaster, WorkersEndSoonAfter) {
  MasterBed bed(test_support::bin_dir(), {{"TORVO_DELAY_MS", "300"}});
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const RunResult run = run_and_kill(
      bed, kLongRun, std::chrono::milliseconds(400),
      [](const std::vector<long>&, const std::vector<long>& master) { return master; });
  EXPECT_EQ(run.exit_status, 128 + SIGKILL) << run.out;
  EXPECT_TRUE(work_test::wait_for([&] { return bed.tasks("torvo").empty(); }));
  expect_every_worker_saw_its_master_end(bed);
}

// A killed master cannot kill its workers. PVM reports its end to each of
// them (the task-exit notification every worker asks for with its first
// receive), and a worker ends on that report as soon as it waits for its
// next job, the stop notice never coming: after the rest of the job in
// hand and the report's way (how long that takes is no matter for a test:
// the waits below are safety nets). A worker that is stopped when its
// master is killed takes the report only once it is continued: it stays
// stopped while the others end, and ends once continued.
TEST(KilledMaster, WorkerEndsAfterItsJobOnTheMastersEndAndAStoppedOneOnceContinued) {
  MasterBed bed(test_support::bin_dir(), {{"TORVO_DELAY_MS", "300"}});
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  RunResult run;
  std::thread master([&] { run = bed.run(kLongRun); });
  const bool started = work_test::wait_for([&] { return bed.tasks("torvo").size() == kWorkers; });
  long stopped = 0;
  bool stopped_in_time = false;
  if (started) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    stopped = bed.tasks("torvo").front();
    stopped_in_time = work_test::stop_process(stopped);
    for (const long pid : bed.tasks("master")) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  master.join();
  ASSERT_TRUE(started) << "the workers did not start";
  ASSERT_TRUE(stopped_in_time);
  EXPECT_EQ(run.exit_status, 128 + SIGKILL) << run.out;

  EXPECT_TRUE(
      work_test::wait_for([&] { return bed.tasks("torvo") == std::vector<long>{stopped}; }));
  EXPECT_EQ(work_test::process_state(stopped), 'T');

  ::kill(static_cast<pid_t>(stopped), SIGCONT);
  EXPECT_TRUE(work_test::wait_for([&] { return bed.tasks("torvo").empty(); }));
  expect_every_worker_saw_its_master_end(bed);
}

}  // namespace

}  // namespace losses
