// Stalled workers and the pool kept full, against real worktest_worker
// tasks on a private virtual machine driven by worktest_master, whose job
// queue policy comes from the bed's environment: a worker that stops itself
// (SIGSTOP) is killed after the job timeout and its job handed on, a slow
// worker's job is started a second time on an idle one (stragglers), and a
// timed-out worker is replaced by a new task that takes jobs.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "communicate/communicate.h"
#include "support/work_support.h"

namespace {

using test_support::RunResult;
using work_test::Env;
using work_test::record;

// The numbers of every record of `fort1` that begins with `head`, in order.
std::vector<std::vector<long>> records_of(const std::string& fort1, const std::string& head) {
  std::vector<std::vector<long>> found;
  for (const std::string& line : work_test::lines(fort1)) {
    if (!line.starts_with(" " + head)) continue;
    std::vector<long> numbers;
    for (const std::string& w : work_test::words(line)) {
      if (w.find_first_not_of("-0123456789") == std::string::npos) numbers.push_back(std::stol(w));
    }
    found.push_back(numbers);
  }
  return found;
}

// (member, job) of each record that begins with `head` and names a member,
// a task and a job in this order.
std::vector<std::pair<long, long>> member_jobs(const std::string& fort1, const std::string& head) {
  std::vector<std::pair<long, long>> found;
  for (const auto& n : records_of(fort1, head)) {
    if (n.size() == 3) found.emplace_back(n[0], n[2]);
  }
  return found;
}

// A bed of worktest_worker tasks that see `env` and, with `once`, write the
// marker of WORKTEST_ONCE into the bed's directory.
struct StallBed : work_test::WorkerBed {
  explicit StallBed(Env extra, bool once = true)
      : WorkerBed("stall", std::move(extra), once ? Env{{"WORKTEST_ONCE", "once"}} : Env{}) {}
};

// `jobs` jobs of `delay` ms and 2 values each, on `members` members.
std::vector<std::string> queue(int members, int jobs, int delay) {
  std::vector<std::string> args = {"queue", std::to_string(members), std::to_string(jobs), "5"};
  for (int m = 1; m <= jobs; ++m) args.push_back(std::to_string(delay) + ",2");
  return args;
}

// Every job's result holds its id; job `slow_job` was not answered by
// member `slow_member`.
void expect_every_result(const RunResult& run, int jobs, int slow_job, int slow_member) {
  const std::map<int, double> values = work_test::r8_frm_c_records(run.out);
  ASSERT_EQ(values.size(), static_cast<std::size_t>(2 * jobs + 2)) << run.out;
  for (int m = 1; m <= jobs; ++m) EXPECT_EQ(values.at(2 * m - 1), m) << "job " << m;
  EXPECT_NE(values.at(2 * slow_job), slow_member) << run.out;
}

// The job timeouts below are 3 s and more, 10 times the jobs that must not
// reach them and more than a worker's start on a busy machine (a job's time
// runs from when it is sent).

TEST(JobTimeout, StoppedWorkerIsKilledAndItsJobHandedOn) {
  StallBed bed({{"WORKTEST_STOP_JOB", "2"}, {"WORKTEST_JOB_TIMEOUT_MS", "3000"}});
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const RunResult run = bed.master(queue(3, 6, 200));
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err << bed.fort1();
  expect_every_result(run, 6, 2, 1);
  using Found = std::vector<std::pair<long, long>>;
  EXPECT_EQ(member_jobs(bed.fort1(), "TIMEOUT member"), (Found{{1, 2}})) << bed.fort1();
  EXPECT_TRUE(work_test::lost_members(bed.fort1()).empty()) << bed.fort1();
  EXPECT_TRUE(records_of(bed.fort1(), "REPLACED").empty()) << bed.fort1();
  EXPECT_TRUE(bed.no_worker_left());
}

// The timed-out member is replaced by a new task under its member index,
// which takes the jobs that are left: the other two members have work for
// about twice the timeout, and jobs 37 and 38 (about 5 s into the run)
// are answered only once the new task is there, so that jobs 39 and 40
// wait for it whatever the speed of the machine.
TEST(JobTimeout, TimedOutWorkerIsReplacedAndTakesJobs) {
  StallBed bed({{"WORKTEST_STOP_JOB", "2"},
                {"WORKTEST_JOB_TIMEOUT_MS", "3000"},
                {"WORKTEST_RESPAWN", "6"},
                {"WORKTEST_AWAIT_37", "REPLACED member"},
                {"WORKTEST_AWAIT_38", "REPLACED member"}});
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const RunResult run = bed.master(queue(3, 40, 300));
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err << bed.fort1();
  expect_every_result(run, 40, 2, -1);
  const auto replaced = records_of(bed.fort1(), "REPLACED member");
  ASSERT_EQ(replaced.size(), 1u) << bed.fort1();
  EXPECT_EQ(replaced[0][0], 1);  // member 1, its old task, its new task
  EXPECT_EQ(bed.workers().size(), 4u);
  // The new task ends once it has taken the stop notice.
  const std::string file = bed.dir.file("out/worktest_worker_std" + std::to_string(replaced[0][2]));
  std::string newcomer;
  EXPECT_TRUE(work_test::wait_for([&] {
    newcomer = test_support::read_file(file).value_or("");
    return newcomer.find("stop notice") != std::string::npos;
  })) << newcomer;
  EXPECT_NE(newcomer.find(record("me=", 1)), std::string::npos) << newcomer;
  EXPECT_GE(work_test::jobs_logged({{"new", newcomer}}), 1) << newcomer;
  EXPECT_TRUE(bed.no_worker_left());
}

// A job that stops every worker it goes to is given up after three
// timeouts, like a job that kills its workers.
TEST(JobTimeout, JobThatStopsEveryWorkerEndsTheRunAfterThreeTimeouts) {
  StallBed bed(
      {{"WORKTEST_STOP_JOB", "2"}, {"WORKTEST_JOB_TIMEOUT_MS", "3000"}, {"WORKTEST_RESPAWN", "6"}},
      false);
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const RunResult run = bed.master(queue(3, 6, 100));
  EXPECT_EQ(run.exit_status, communicate::kErrorExit) << run.out << run.err;
  EXPECT_TRUE(
      run.out.ends_with(record("ERROR x_cque_c: job lost with its worker 3 times, job=", 2)))
      << run.out;
  EXPECT_EQ(records_of(bed.fort1(), "TIMEOUT member").size(), 3u) << bed.fort1();
  EXPECT_TRUE(bed.no_worker_left());
}

struct HoldUpCase {
  const char* what;
  Env env;
  std::vector<std::string> args;
  int jobs;
  bool once;                              // WORKTEST_ONCE: the chosen loss happens once
  std::vector<std::pair<int, int>> lost;  // the LOST records (member, job)
};

// Time the master is held up is not counted against the workers:
// - results that came while it was held up elsewhere (here for 6 s after
//   its first message, as a spawn waiting for its daemon holds it) are
//   taken before any deadline is judged;
// - a hold-up inside the message loop (a lost worker's replacement spawn
//   waiting 5 s for the daemon, stopped meanwhile) moves the deadlines of
//   the attempts running on: jobs of 4 s that had run 5.1 s when the master
//   could look again, under a 3 s timeout, are not overdue.
// No worker is killed, and no result is ignored as late.
TEST(JobTimeout, TimeTheMasterWasHeldUpIsNotCountedAgainstTheWorkers) {
  std::vector<std::string> lost_first = queue(3, 3, 4000);
  lost_first[4] = "100,2";
  const std::vector<HoldUpCase> cases = {
      {"results came while the master was held up after its first message",
       {{"WORKTEST_JOB_TIMEOUT_MS", "3000"}, {"WORKTEST_HOLDUP_MS", "6000"}},
       queue(3, 6, 300),
       6,
       false,
       {}},
      {"a replacement spawn in the message loop waited for the daemon",
       {{"WORKTEST_JOB_TIMEOUT_MS", "3000"},
        {"WORKTEST_DIE_JOB", "1"},
        {"WORKTEST_RESPAWN", "1"},
        {"WORKTEST_HOLD_DAEMON_ON_LOSS_MS", "5000"}},
       lost_first,
       3,
       true,
       {{0, 1}}},
  };
  for (const HoldUpCase& c : cases) {
    SCOPED_TRACE(c.what);
    StallBed bed(c.env, c.once);
    ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
    const RunResult run = bed.master(c.args);
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err << bed.fort1();
    expect_every_result(run, c.jobs, 1, -1);
    EXPECT_TRUE(records_of(bed.fort1(), "TIMEOUT member").empty()) << bed.fort1();
    EXPECT_TRUE(records_of(bed.fort1(), "LATE").empty()) << bed.fort1();
    EXPECT_EQ(work_test::lost_members(bed.fort1()), c.lost) << bed.fort1();
    EXPECT_TRUE(bed.no_worker_left());
  }
}

struct StragglerCase {
  const char* what;
  Env env;
  std::vector<std::string> args;
  int jobs;
  std::vector<std::string> heads;  // records that must be in fort.1
};

// A job whose worker is slow, or stopped, is computed a second time by an
// idle worker once no job waits; the first result is filed. Where the slow
// worker answers while the queue runs, it answers once the copy's result
// is filed (the "DONE job 2" record), whatever the speed of the machine.
TEST(Straggler, SlowJobIsCopiedToAnIdleWorker) {
  std::vector<std::string> late_last = queue(3, 7, 200);
  late_last.back() = "6000,2";  // keeps the queue open after job 2's copy
  const std::vector<StragglerCase> cases = {
      {"the copy answers first; the slow worker is stopped at the end",
       {{"WORKTEST_SLOW_JOB", "2,5000"}, {"WORKTEST_STRAGGLER", "2"}},
       queue(3, 8, 100),
       8,
       {"COPY of job           2  to member", "LATE attempt stopped, member           1"}},
      {"the slow worker answers after the copy while the queue still runs",
       {{"WORKTEST_SLOW_JOB", "2,1600"},
        {"WORKTEST_SLOW_AWAIT", "DONE job 2"},
        {"WORKTEST_TRACE_ENDS", "1"},
        {"WORKTEST_STRAGGLER", "3"}},
       late_last,
       7,
       {"COPY of job           2  to member", "LATE result ignored, member           1"}},
      {"a stopped worker",
       {{"WORKTEST_STOP_JOB", "2"}, {"WORKTEST_STRAGGLER", "2"}},
       queue(3, 8, 100),
       8,
       {"COPY of job           2  to member", "LATE attempt stopped, member           1"}},
  };
  for (const StragglerCase& c : cases) {
    SCOPED_TRACE(c.what);
    StallBed bed(c.env);
    ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
    const RunResult run = bed.master(c.args);
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err << bed.fort1();
    expect_every_result(run, c.jobs, 2, 1);
    for (const std::string& head : c.heads) {
      EXPECT_EQ(records_of(bed.fort1(), head).size(), 1u) << head << "\n" << bed.fort1();
    }
    EXPECT_TRUE(work_test::lost_members(bed.fort1()).empty()) << bed.fort1();
    EXPECT_EQ(bed.fort1().find("ERROR"), std::string::npos) << bed.fort1();
    EXPECT_TRUE(bed.no_worker_left());
  }
}

}  // namespace
