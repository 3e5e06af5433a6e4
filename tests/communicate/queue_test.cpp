// The job queue (x_cque_c on the job engine) against real worktest_worker
// tasks on a private virtual machine, driven by the worktest_master
// program; one namespace per scenario: jobs (distribution and the stop
// notice), losses (members that end on chosen jobs), stalls (job timeouts,
// stragglers, replacements) and trust (forged messages and broken results).

#include <gtest/gtest.h>
#include <pvm3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "communicate/communicate.h"
#include "support/work_support.h"

// The job queue and the stop notice, and the worker side's refusals, against
// real worktest_worker tasks on a private virtual machine, driven by the
// worktest_master program.
namespace jobs {

namespace {

using test_support::RunResult;
using work_test::record;

// A bed whose worktest_worker tasks run the jobs script, and see `extra`.
struct QueueBed : work_test::WorkerBed {
  explicit QueueBed(work_test::Env extra = {})
      : WorkerBed("workq", with_jobs_script(std::move(extra))) {}
  static work_test::Env with_jobs_script(work_test::Env extra) {
    extra.emplace_back("WORKTEST_SCRIPT", "jobs");
    return extra;
  }
};

using work_test::jobs_logged;
using work_test::kill_notices;
using work_test::r8_frm_c_records;

// Three members, seven jobs, two values per result, and results that arrive
// as members 1, 2, 1, 0 while jobs remain and 2, 0, 1 in the collection:
// jobs 2, 3, 4, 1, 5, 7, 6 in this order. Each job is answered once the
// master has filed the one before it in that order (its "DONE job" record),
// whatever the speed of the machine; the delays (in units of 150 ms) would
// give the same order on an idle one.
TEST(JobQueue, FilesResultsArrivingOutOfOrderUnderTheirJobs) {
  QueueBed bed({{"WORKTEST_TRACE_ENDS", "1"},
                {"WORKTEST_AWAIT_3", "DONE job 2"},
                {"WORKTEST_AWAIT_4", "DONE job 3"},
                {"WORKTEST_AWAIT_1", "DONE job 4"},
                {"WORKTEST_AWAIT_5", "DONE job 1"},
                {"WORKTEST_AWAIT_7", "DONE job 5"},
                {"WORKTEST_AWAIT_6", "DONE job 7"}});
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const int unit = 150;
  const std::vector<int> delay_units = {4, 1, 2, 2, 3, 4, 2};  // jobs 1 .. 7
  std::vector<std::string> args = {"queue", "3", "7", "20"};
  for (int d : delay_units) args.push_back(std::to_string(d * unit) + ",2");
  const RunResult run = bed.master(args);
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;

  // Job m's result: its id and the member that computed it, at 2m-1 and 2m.
  const std::vector<int> member_of_job = {0, 1, 2, 1, 2, 1, 0};
  std::map<int, double> expected;
  for (int m = 1; m <= 7; ++m) {
    expected[2 * m - 1] = m;
    expected[2 * m] = member_of_job[static_cast<std::size_t>(m - 1)];
  }
  expected[15] = expected[16] = 0.0;  // nothing beyond the population
  EXPECT_EQ(r8_frm_c_records(run.out), expected);
  // The last result came from member 1 (job 6).
  EXPECT_NE(run.out.find(record("rcv_c=", 2) + record("who=", 1)), std::string::npos);
  EXPECT_TRUE(run.out.ends_with(kill_notices(3))) << run.out;
  EXPECT_EQ(jobs_logged(bed.workers()), 7);
}

TEST(JobQueue, GivesEveryJobOnceWhateverTheOrderOfTheAnswers) {
  QueueBed bed;
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const int jobs = 40;
  std::vector<std::string> args = {"queue", "4", std::to_string(jobs), "5"};
  for (int m = 1; m <= jobs; ++m) args.push_back(std::to_string((m * 37) % 60) + ",3");
  const RunResult run = bed.master(args);
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  const std::map<int, double> values = r8_frm_c_records(run.out);
  ASSERT_EQ(values.size(), static_cast<std::size_t>(3 * jobs + 2));
  std::map<int, int> jobs_per_member;
  for (int m = 1; m <= jobs; ++m) {
    EXPECT_EQ(values.at(3 * m - 2), m);
    EXPECT_EQ(values.at(3 * m), m * 1000.0 + 3);
    ++jobs_per_member[static_cast<int>(values.at(3 * m - 1))];
  }
  EXPECT_EQ(jobs_per_member.size(), 4u);
  EXPECT_NE(run.out.find(record("rcv_c=", 3)), std::string::npos);
  EXPECT_EQ(jobs_logged(bed.workers()), jobs);
}

// Populations smaller than the group: only the population's jobs go out,
// and the queue collects exactly those.
TEST(JobQueue, HandsOutNoJobBeyondThePopulation) {
  for (const int ipsz : {0, 2, 4, 5}) {
    SCOPED_TRACE("ipsz " + std::to_string(ipsz));
    QueueBed bed;
    ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
    const RunResult run = bed.master({"queue", "5", std::to_string(ipsz), "5"});
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
    // Job m goes to member m-1; the two positions after the population stay zero.
    std::map<int, double> expected;
    for (int m = 1; m <= ipsz; ++m) {
      expected[2 * m - 1] = m;
      expected[2 * m] = m - 1;
    }
    expected[2 * ipsz + 1] = expected[2 * ipsz + 2] = 0.0;
    EXPECT_EQ(r8_frm_c_records(run.out), expected);
    EXPECT_NE(run.out.find(record("rcv_c=", ipsz == 0 ? 0 : 2)), std::string::npos);
    EXPECT_TRUE(run.out.ends_with(kill_notices(5))) << run.out;
    // Every worker has read its stop notice.
    ASSERT_TRUE(work_test::wait_for(
        [&] { return work_test::files_all_contain(bed.workers(), 5, " stop notice\n"); }));
    EXPECT_EQ(jobs_logged(bed.workers()), ipsz);
  }
}

struct RefusalCase {
  const char* what;
  std::vector<std::string> args;  // worktest_master arguments
  std::string last_record;        // the last record on standard output
  work_test::Env env = {};        // for the workers
};

// The jobs `others` are answered only once job `bad`'s result is filed,
// which never happens (the run stops on it and kills their workers): the
// bad result is the first, and jobs remain when it comes where a row says
// so, whatever the speed of the machine.
work_test::Env others_wait_for(int bad, std::vector<int> others) {
  work_test::Env env = {{"WORKTEST_TRACE_ENDS", "1"}};
  for (const int job : others) {
    env.emplace_back("WORKTEST_AWAIT_" + std::to_string(job), "DONE job " + std::to_string(bad));
  }
  return env;
}

// Every refusal and trap stops the master non-zero, after killing the
// workers, and writes nothing out of bounds.
TEST(JobQueue, RefusesWhatDoesNotFitAndKillsTheWorkers) {
  const std::vector<RefusalCase> cases = {
      {"foreign member index while jobs remain",
       {"queue", "3", "7", "5", "400,2", "0,2,7", "400,2"},
       record("ERROR TRAP1: x_cdat_c k=", 8),
       others_wait_for(2, {1, 3})},
      {"negative member index while jobs remain",
       {"queue", "2", "5", "5", "0,2,-1", "400,2"},
       record("ERROR TRAP1: x_cdat_c k=", 6),
       others_wait_for(1, {2})},
      {"another member's index in the collection",
       {"queue", "3", "3", "5", "0,2,1", "400,2", "400,2"},
       record("ERROR TRAP2: x_cdat_c who=", 1),
       others_wait_for(1, {2, 3})},
      // The first result: with one before it, its count would be unlike
      // the others'.
      {"result slot past the buffer",
       {"queue", "3", "3", "5", "400,2", "400,2", "0,4000"},
       record("ERROR x_cque_c: result does not fit r8_frm_c, rcv_c=", 4000),
       others_wait_for(3, {1, 2})},
      {"more than 100 jobs",
       {"queue", "3", "101", "5"},
       record("ERROR x_cque_c: job count outside 0..100, ipsz=", 101)},
      {"negative job count",
       {"queue", "3", "-1", "5"},
       record("ERROR x_cque_c: job count outside 0..100, ipsz=", -1)},
      {"job slices past the buffer",
       {"queue", "3", "51", "200"},
       record("ERROR x_cque_c: job slices pass 10000 positions, snd_c=", 200)},
      // No result could ever arrive: the queue would wait for ever.
      {"jobs for a group without members",
       {"queue", "0", "3", "5"},
       record("ERROR x_cque_c: no member to take the jobs, nproc=", 0)},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    QueueBed bed(c.env);
    ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
    const RunResult run = bed.master(c.args);
    EXPECT_EQ(run.exit_status, communicate::kErrorExit) << run.out << run.err;
    EXPECT_TRUE(run.out.ends_with(c.last_record)) << run.out;
    EXPECT_EQ(run.out.find("Kill notice"), std::string::npos);
    EXPECT_TRUE(bed.no_worker_left());
  }
}

struct WorkerRefusal {
  const char* what;
  std::vector<std::string> args;  // worktest_master arguments
  std::string last_record;        // the last record of the worker's task output file
};

TEST(WorkerSide, RefusesCountsOutsideTheBuffer) {
  const std::vector<WorkerRefusal> cases = {
      {"received count above 10000",
       {"send", "1", "1", "10001"},
       record("ERROR x_rdat_p: received count outside 0..10000, rcv_p=", 10001)},
      {"negative received count",
       {"send", "1", "1", "-3"},
       record("ERROR x_rdat_p: received count outside 0..10000, rcv_p=", -3)},
      {"a job that ends before its values",
       {"send", "1", "1", "3"},
       record("ERROR x_rdat_p: message from the parent ends early, info=", PvmNoData)},
      {"snd_p above 10000",
       {"job", "1", "0,10001"},
       record("ERROR x_sdat_p: snd_p outside 0..10000, snd_p=", 10001)},
  };
  for (const WorkerRefusal& c : cases) {
    SCOPED_TRACE(c.what);
    QueueBed bed;
    ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
    const RunResult run = bed.master(c.args);
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
    std::string text;
    ASSERT_TRUE(work_test::wait_for([&] {
      text = bed.first_worker();
      return text.ends_with(c.last_record);
    })) << text;
    EXPECT_TRUE(bed.no_worker_left());
  }
}

// A master that ends without the stop notice no longer leaves its worker
// waiting: the worker takes the job it was sent, returns the result, and
// ends when it learns that its parent is gone. While it computes it is
// still seen, so the check used above does see a task that is left.
TEST(WorkerSide, WorkerWhoseMasterEndsWithoutStopNoticeEnds) {
  QueueBed bed;
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const RunResult run = bed.master({"job", "1", "1500,2"});
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  ASSERT_TRUE(
      work_test::wait_for([&] { return bed.first_worker().find(" job=") != std::string::npos; }));
  EXPECT_EQ(
      work_test::tasks_of(test_support::bin_dir() + "/worktest_worker", bed.vm.tmp_dir()).size(),
      1u);
  std::string text;
  ASSERT_TRUE(work_test::wait_for([&] {
    text = bed.first_worker();
    return text.find(" ERROR x_rdat_p: parent task ended, mptid=") != std::string::npos;
  })) << text;
  EXPECT_TRUE(bed.no_worker_left());
}

}  // namespace

}  // namespace jobs

// Lost members in the job queue and the group exchanges, against real
// worktest_worker tasks on a private virtual machine, driven by the
// worktest_master program. The workers end on chosen jobs (WORKTEST_DIE_JOB,
// WORKTEST_END_AFTER_JOB, WORKTEST_DIE_ROLL), so every loss lands at a known
// point.
namespace losses {

namespace {

using test_support::RunResult;
using work_test::Env;
using work_test::record;

// A bed whose worktest_worker tasks see `env` and, with `once`,
// WORKTEST_ONCE naming a file of the bed.
struct LossBed : work_test::WorkerBed {
  LossBed(Env extra, bool once)
      : WorkerBed("lossq", std::move(extra), once ? Env{{"WORKTEST_ONCE", "once"}} : Env{}) {}
};

using work_test::lost_members;
using work_test::r8_frm_c_records;

// Members named by the "LATE result ignored, member" records, in order.
std::vector<int> late_results(const std::string& fort1) {
  std::vector<int> found;
  for (const std::string& line : work_test::lines(fort1)) {
    const auto w = work_test::words(line);
    if (w.size() == 7 && w[0] == "LATE" && w[3] == "member") found.push_back(std::stoi(w[4]));
  }
  return found;
}

// Jobs the workers logged on receipt ("job=" records), dying attempts included.
using work_test::jobs_logged;

struct SurvivalCase {
  const char* what;
  Env env;                                // the chosen loss
  std::vector<std::string> args;          // worktest_master arguments (a queue run)
  std::vector<std::pair<int, int>> lost;  // expected LOST records (member, job)
  std::vector<int> late;                  // expected LATE records (member)
  int logged;                             // jobs the workers logged
  std::map<int, int> member_of_job;       // jobs whose computing member is known
  std::vector<int> not_member_of_job;     // jobs not computed by the member of lost[0]
};

// The queue finishes every job with its right result whatever member is
// lost when, and writes one record per lost member.
TEST(LostMember, QueueFinishesEveryJob) {
  const std::vector<SurvivalCase> cases = {
      {"a member ends on its job of the first round",
       {{"WORKTEST_DIE_JOB", "2"}},
       {"queue", "3", "6", "5", "100,2", "100,2", "100,2", "100,2", "100,2", "100,2"},
       {{1, 2}},
       {},
       7,
       {},
       {2}},
      // Members 0 and 1 are free when the loss comes (member 2 ends once
      // their results are filed): the lower one takes the job.
      {"a member ends while every job is out",
       {{"WORKTEST_DIE_JOB", "3"},
        {"WORKTEST_TRACE_ENDS", "1"},
        {"WORKTEST_AWAIT_3", "DONE job 1;DONE job 2"}},
       {"queue", "3", "3", "5", "0,2", "0,2", "300,2"},
       {{2, 3}},
       {},
       4,
       {{1, 0}, {2, 1}, {3, 0}},
       {}},
      // Jobs 1 and 2 are answered once the loss is recorded.
      {"a member ends after its last result: it costs nothing",
       {{"WORKTEST_END_AFTER_JOB", "3"},
        {"WORKTEST_AWAIT_1", "LOST member 2"},
        {"WORKTEST_AWAIT_2", "LOST member 2"}},
       {"queue", "3", "3", "5", "900,2", "900,2", "0,2"},
       {{2, 0}},
       {},
       3,
       {{1, 0}, {2, 1}, {3, 2}},
       {}},
      // Job 4 cannot be sent to member 3: the member counts as lost and the
      // job goes to the first member that is free.
      {"a job that cannot be sent to its member",
       {},
       {"unsendable", "3", "5", "5", "100,2", "100,2", "100,2", "0,2", "0,2"},
       {{3, 0}},
       {},
       5,
       {},
       {}},
      // Job 1 kills members 0 and 2, then cannot be sent to member 3: the
      // failed send is not one more loss of the job with its worker (a
      // third would end the run), and member 1 computes it (once it has
      // answered job 2, which waits for member 3's loss).
      {"a job lost twice that then cannot be sent to its member",
       {{"WORKTEST_DIE_JOB", "1"}, {"WORKTEST_TIMES", "2"}, {"WORKTEST_AWAIT_2", "LOST member 3"}},
       {"unsendable", "3", "2", "5", "100,2", "1500,2"},
       {{0, 1}, {2, 1}, {3, 0}},
       {},
       4,
       {{1, 1}, {2, 1}},
       {1}},
      // Member 0 is sent job 4 before its loss is known (it ends once the
      // master has filed its result, and the master sends the next job
      // before it takes another message): job 4 goes on.
      {"a member ends after a result while jobs remain",
       {{"WORKTEST_END_AFTER_JOB", "1"},
        {"WORKTEST_TRACE_ENDS", "1"},
        {"WORKTEST_END_AWAIT", "DONE job 1"}},
       {"queue", "3", "6", "5", "0,2", "700,2", "700,2", "100,2", "100,2", "100,2"},
       {{0, 4}},
       {},
       6,
       {{1, 0}},
       {4}},
  };
  for (const SurvivalCase& c : cases) {
    SCOPED_TRACE(c.what);
    LossBed bed(c.env, true);
    ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
    const RunResult run = bed.master(c.args);
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err << bed.fort1();
    const int ipsz = std::stoi(c.args[2]);
    const std::map<int, double> values = r8_frm_c_records(run.out);
    ASSERT_EQ(values.size(), static_cast<std::size_t>(2 * ipsz + 2)) << run.out;
    for (int m = 1; m <= ipsz; ++m) EXPECT_EQ(values.at(2 * m - 1), m) << "job " << m;
    for (const auto& [job, member] : c.member_of_job)
      EXPECT_EQ(values.at(2 * job), member) << "job " << job;
    for (int job : c.not_member_of_job)
      EXPECT_NE(values.at(2 * job), c.lost.front().first) << "job " << job;
    EXPECT_NE(run.out.find(record("rcv_c=", 2)), std::string::npos);
    EXPECT_EQ(lost_members(bed.fort1()), c.lost) << bed.fort1();
    EXPECT_EQ(late_results(bed.fort1()), c.late) << bed.fort1();
    EXPECT_EQ(bed.fort1().find("ERROR"), std::string::npos) << bed.fort1();
    EXPECT_EQ(jobs_logged(bed.workers()), c.logged);
    const int members = std::stoi(c.args[1]);
    EXPECT_NE(run.out.find(work_test::kill_notice(members - 1)), std::string::npos);
    EXPECT_TRUE(bed.no_worker_left());
  }
}

struct GiveUpCase {
  const char* what;
  Env env;
  std::vector<std::string> args;
  std::vector<int> lost_jobs;  // the job of each LOST record, in order
  std::string last_record;     // the last record on standard output
};

// A job that takes every worker down with it, and a queue left without
// members, end the run with an error instead of a hang.
TEST(LostMember, QueueGivesUp) {
  const std::vector<GiveUpCase> cases = {
      {"one job kills every member that takes it",
       {{"WORKTEST_DIE_JOB", "2"}},
       {"queue", "4", "6", "5"},
       {2, 2, 2},
       record("ERROR x_cque_c: job lost with its worker 3 times, job=", 2)},
      // Member 0 stops itself (SIGSTOP) on job 1: the error stop kills it
      // too, continued so that it takes the signal.
      {"one job kills every member that takes it while another is stopped",
       {{"WORKTEST_DIE_JOB", "2"}, {"WORKTEST_STOP_JOB", "1"}},
       {"queue", "4", "6", "5"},
       {2, 2, 2},
       record("ERROR x_cque_c: job lost with its worker 3 times, job=", 2)},
      {"every member ends",
       {{"WORKTEST_DIE_JOB", "*"}},
       {"queue", "2", "4", "5"},
       {1, 2},
       record("ERROR x_cque_c: no member left, jobs without result=", 4)},
  };
  for (const GiveUpCase& c : cases) {
    SCOPED_TRACE(c.what);
    LossBed bed(c.env, false);
    ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
    const RunResult run = bed.master(c.args);
    EXPECT_EQ(run.exit_status, communicate::kErrorExit) << run.out << run.err;
    EXPECT_TRUE(run.out.ends_with(c.last_record)) << run.out;
    EXPECT_EQ(run.out.find("rcv_c="), std::string::npos);
    EXPECT_EQ(run.out.find("Kill notice"), std::string::npos);
    std::vector<int> jobs = work_test::lost_jobs(bed.fort1());
    std::sort(jobs.begin(), jobs.end());  // members lost together are reported in any order
    EXPECT_EQ(jobs, c.lost_jobs) << bed.fort1();
    EXPECT_TRUE(bed.no_worker_left());
  }
}

// Replacements stop at the limit the policy sets: with every job killing
// its worker, the three members and their two replacements are lost and the
// run ends for want of members, not after ever new tasks.
TEST(LostMember, ReplacementsStopAtThePolicysLimit) {
  LossBed bed({{"WORKTEST_DIE_JOB", "*"}, {"WORKTEST_RESPAWN", "2"}}, false);
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const RunResult run = bed.master({"queue", "3", "6", "5"});
  EXPECT_EQ(run.exit_status, communicate::kErrorExit) << run.out << run.err;
  EXPECT_TRUE(run.out.ends_with(record("ERROR x_cque_c: no member left, jobs without result=", 6)))
      << run.out;
  int replaced = 0;
  for (const std::string& line : work_test::lines(bed.fort1()))
    replaced += line.starts_with(" REPLACED member") ? 1 : 0;
  EXPECT_EQ(replaced, 2) << bed.fort1();
  EXPECT_EQ(lost_members(bed.fort1()).size(), 5u) << bed.fort1();
  EXPECT_EQ(bed.workers().size(), 5u);
  EXPECT_TRUE(bed.no_worker_left());
}

struct ExchangeCase {
  const char* what;
  Env env;
  std::vector<std::string> args;
  std::string fort1_end;  // the last record of the master's fort.1; empty: a normal end
};

// The exchanges that wait for every member stop when one is lost before it
// answered, and take no notice of one lost after its answer.
TEST(LostMember, GroupExchangesStopWhenAnAnswerCanNeverCome) {
  const std::vector<ExchangeCase> cases = {
      {"x_rdat_c: a member ends before its result",
       {{"WORKTEST_DIE_JOB", "2"}},
       {"gather", "3", "5", "0,2", "300,2", "0,2"},
       record("ERROR x_rdat_c: member lost before its result, who=", 1)},
      {"x_riflg_c: a member ends when called",
       {{"WORKTEST_SCRIPT", "group"}, {"WORKTEST_DIE_ROLL", "1"}},
       {"group", "3"},
       record("ERROR x_riflg_c: member lost before its reply, who=", 1)},
      {"x_rdat_c: a member ends after its result",
       {{"WORKTEST_END_AFTER_JOB", "1"}},
       {"gather", "3", "5", "0,2", "800,2", "800,2"},
       ""},
  };
  for (const ExchangeCase& c : cases) {
    SCOPED_TRACE(c.what);
    LossBed bed(c.env, false);
    ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
    const RunResult run = bed.master(c.args);
    if (c.fort1_end.empty()) {
      EXPECT_EQ(run.exit_status, 0) << run.out << run.err << bed.fort1();
      const std::map<int, double> values = r8_frm_c_records(run.out);
      ASSERT_EQ(values.size(), 6u) << run.out;
      for (int k = 0; k < 3; ++k) EXPECT_EQ(values.at(2 * k + 1), k + 1);
      EXPECT_EQ(bed.fort1().find("ERROR"), std::string::npos) << bed.fort1();
    } else {
      EXPECT_EQ(run.exit_status, communicate::kErrorExit) << run.out << run.err;
      EXPECT_TRUE(bed.fort1().ends_with(c.fort1_end)) << bed.fort1();
    }
    EXPECT_TRUE(bed.no_worker_left());
  }
}

}  // namespace

}  // namespace losses

// Stalled workers and the pool kept full, against real worktest_worker
// tasks on a private virtual machine driven by worktest_master, whose job
// queue policy comes from the bed's environment: a worker that stops itself
// (SIGSTOP) is killed after the job timeout and its job handed on, a slow
// worker's job is started a second time on an idle one (stragglers), and a
// timed-out worker is replaced by a new task that takes jobs.
namespace stalls {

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

}  // namespace stalls

// Only the members of a group speak to its master, and only the daemons
// report losses: forged messages from a rogue task (worktest_rogue, a task
// of the same virtual machine that belongs to no group) and from a member
// that claims its own loss are ignored with a record, and the run ends as
// an undisturbed one, against real worktest_worker tasks on a private
// virtual machine driven by worktest_master.
namespace trust {

namespace {

using test_support::RunResult;
using work_test::Env;
using work_test::record;

// Three members, six jobs of 400 ms: the run lasts two rounds.
const std::vector<std::string> kSlowQueue = {"queue", "3",     "6",     "5",     "400,2",
                                             "400,2", "400,2", "400,2", "400,2", "400,2"};

// What the workers of a running master tell of themselves once each has
// started its first job: the master's task id and each member's task id.
struct Running {
  long master = 0;
  std::map<long, long> member_tid;  // member index -> task id
};

struct TrustBed : work_test::WorkerBed {
  explicit TrustBed(Env extra) : WorkerBed("trust", std::move(extra)) {}

  // Waits until every one of `members` workers has logged its first job.
  bool workers_busy(int members, Running& running) const {
    return work_test::wait_for([&] {
      const auto files = workers();
      if (files.size() != static_cast<std::size_t>(members)) return false;
      running.member_tid.clear();
      for (const auto& [name, text] : files) {
        if (text.find(" job=") == std::string::npos) return false;
        running.master = work_test::value_after(text, "mptid=").value_or(0);
        const long tid = std::stol(name.substr(name.find("_std") + 4));
        running.member_tid[work_test::value_after(text, "me=").value_or(-1)] = tid;
      }
      return true;
    });
  }

  // Runs worktest_rogue with `args`; returns its task id (0 when it failed).
  long rogue(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {test_support::bin_dir() + "/worktest_rogue"};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult run = test_support::run_program(argv, dir.path());
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    return run.exit_status == 0 ? std::stol(run.out) : 0;
  }
};

// Checks a queue run of kSlowQueue that nothing disturbed in its results.
void expect_undisturbed(const TrustBed& bed, const RunResult& run) {
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err << bed.fort1();
  const std::map<int, double> values = work_test::r8_frm_c_records(run.out);
  ASSERT_EQ(values.size(), 14u) << run.out;
  for (int m = 1; m <= 6; ++m) EXPECT_EQ(values.at(2 * m - 1), m) << "job " << m;
  EXPECT_TRUE(work_test::lost_members(bed.fort1()).empty()) << bed.fort1();
  EXPECT_EQ(bed.fort1().find("ERROR"), std::string::npos) << bed.fort1();
  EXPECT_EQ(work_test::jobs_logged(bed.workers()), 6);
  EXPECT_TRUE(run.out.ends_with(work_test::kill_notices(3))) << run.out;
  EXPECT_TRUE(bed.no_worker_left());
}

struct ForgeryCase {
  const char* what;
  // Sends the forgery through the bed once the workers are busy; returns
  // the record it must leave in the master's fort.1 or, with `in_worker`,
  // in member 1's task output file.
  std::string (*forge)(const TrustBed& bed, const Running& running);
  bool in_worker;
};

// The forgeries arrive in the middle of the run whatever the speed of the
// machine: members 0 and 2 answer their first jobs (1 and 3) only once an
// IGNORED record is written, in fort.1 or in member 1's task output file,
// and member 1 takes the other jobs meanwhile and then waits for a job,
// when it takes a message sent to it.
TEST(ForgedMessage, IsIgnoredWithARecordAndTheRunGoesOn) {
  const std::vector<ForgeryCase> cases = {
      {"a result from a task that is no member",
       [](const TrustBed& bed, const Running& r) {
         const long rogue = bed.rogue({"result", std::to_string(r.master)});
         return record("IGNORED message from task", static_cast<std::int32_t>(rogue),
                       " (not a member)");
       },
       false},
      {"a loss report from a task, naming a member",
       [](const TrustBed& bed, const Running& r) {
         const long member = r.member_tid.at(1);
         const long rogue = bed.rogue({"loss", std::to_string(r.master), std::to_string(member)});
         return record("IGNORED loss report from task", static_cast<std::int32_t>(rogue), " about",
                       static_cast<std::int32_t>(member));
       },
       false},
      {"a result from a task to a worker, as if it were a job",
       [](const TrustBed& bed, const Running& r) {
         const long rogue = bed.rogue({"result", std::to_string(r.member_tid.at(1))});
         return record("IGNORED message from task", static_cast<std::int32_t>(rogue),
                       " (not the parent)");
       },
       true},
      {"a loss report from a task to a worker, naming its parent",
       [](const TrustBed& bed, const Running& r) {
         const long rogue =
             bed.rogue({"loss", std::to_string(r.member_tid.at(1)), std::to_string(r.master)});
         return record("IGNORED loss report from task", static_cast<std::int32_t>(rogue), " about",
                       static_cast<std::int32_t>(r.master));
       },
       true},
  };
  for (const ForgeryCase& c : cases) {
    SCOPED_TRACE(c.what);
    TrustBed bed(Env{{"WORKTEST_AWAIT_1", "IGNORED"}, {"WORKTEST_AWAIT_3", "IGNORED"}});
    ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
    RunResult run;
    std::thread master([&] { run = bed.master(kSlowQueue); });
    Running running;
    const bool busy = bed.workers_busy(3, running);
    const std::string expected = busy ? c.forge(bed, running) : std::string();
    master.join();
    ASSERT_TRUE(busy) << "the workers did not start";
    expect_undisturbed(bed, run);
    if (c.in_worker) {
      std::string member1;
      for (const auto& [name, text] : bed.workers()) {
        if (work_test::value_after(text, "me=") == 1) member1 = text;
      }
      EXPECT_NE(member1.find(expected), std::string::npos) << member1;
      EXPECT_NE(member1.find("stop notice"), std::string::npos) << member1;
    } else {
      EXPECT_NE(bed.fort1().find(expected), std::string::npos) << bed.fort1();
    }
  }
}

// A member that sends loss reports about itself, as if it were a daemon, is
// not lost: its result is filed and it goes on taking jobs.
TEST(ForgedMessage, MemberClaimingItsOwnLossIsNotLost) {
  TrustBed bed(Env{{"WORKTEST_FAKE_LOSS_JOB", "2"}});
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const RunResult run = bed.master(kSlowQueue);
  expect_undisturbed(bed, run);
  const std::map<int, double> values = work_test::r8_frm_c_records(run.out);
  EXPECT_EQ(values.at(4), 1) << "job 2 is filed from member 1";
  int ignored = 0;
  for (const std::string& line : work_test::lines(bed.fort1())) {
    ignored += line.starts_with(" IGNORED loss report from task") ? 1 : 0;
  }
  EXPECT_EQ(ignored, 2) << bed.fort1();
}

}  // namespace

namespace {

// Task id of every member, from the workers' task output files.
std::map<long, long> member_tids(const TrustBed& bed) {
  std::map<long, long> tids;
  for (const auto& [name, text] : bed.workers()) {
    tids[work_test::value_after(text, "me=").value_or(-1)] =
        std::stol(name.substr(name.find("_std") + 4));
  }
  return tids;
}

// Member 1 answers job 2 once the master has filed the results of jobs 1
// and 3 (the queue's "DONE job" records, the gathering's "rcv from =" ones),
// so that its count is the one unlike the others whatever the speed.
const Env kSecondAfterTheOthers = {{"WORKTEST_TRACE_ENDS", "1"},
                                   {"WORKTEST_AWAIT_2", "DONE job 1;DONE job 3"}};
const Env kSecondGatheredAfterTheOthers = {{"WORKTEST_AWAIT_2", "rcv from = 0;rcv from = 2"}};

struct BadResultCase {
  const char* what;
  Env env;
  std::vector<std::string> args;  // worktest_master arguments
  const char* operation;          // the refusing operation
  const char* problem;            // what its record says of member 1's result
  std::optional<std::int32_t> value;
};

// A result that is not what a worker sends stops the run with a record that
// names the member, its task and the fault, instead of filing zeros or
// misplaced values.
TEST(CheckedResult, BrokenResultStopsTheRunNamingItsMember) {
  const std::vector<BadResultCase> cases = {
      {"a result that ends before its values",
       {{"WORKTEST_SHORT_RESULT", "2,2,1"}},
       {"queue", "3", "3", "5"},
       "x_cque_c",
       "result ends before its values, member",
       2},
      {"a result without values",
       {{"WORKTEST_SHORT_RESULT", "2,2,0"}},
       {"queue", "3", "3", "5"},
       "x_cque_c",
       "result ends before its values, member",
       2},
      {"a result without a count",
       {{"WORKTEST_SHORT_RESULT", "2,-1,0"}},
       {"queue", "3", "3", "5"},
       "x_cque_c",
       "result ends before its count, member",
       std::nullopt},
      {"a count outside 0..10000",
       {{"WORKTEST_SHORT_RESULT", "2,10001,0"}},
       {"queue", "3", "3", "5"},
       "x_cque_c",
       "result count outside 0..10000, member",
       10001},
      {"19 values where the others return 20",
       kSecondAfterTheOthers,
       {"queue", "3", "3", "5", "0,20", "300,19", "0,20"},
       "x_cque_c",
       "result count unlike the others, member",
       19},
      // The results before it had no values: a count of 0 is a count too.
      {"2 values where the others return none",
       kSecondAfterTheOthers,
       {"queue", "3", "3", "5", "0,0", "300,2", "0,0"},
       "x_cque_c",
       "result count unlike the others, member",
       2},
      {"a gathered result that ends before its values",
       {{"WORKTEST_SHORT_RESULT", "2,2,1"}},
       {"gather", "3", "5"},
       "x_rdat_c",
       "result ends before its values, member",
       2},
      {"a gathered result of 19 values where the others have 20",
       kSecondGatheredAfterTheOthers,
       {"gather", "3", "5", "0,20", "300,19", "0,20"},
       "x_rdat_c",
       "result count unlike the others, member",
       19},
      {"a gathered result of 2 values where the others have none",
       kSecondGatheredAfterTheOthers,
       {"gather", "3", "5", "0,0", "300,2", "0,0"},
       "x_rdat_c",
       "result count unlike the others, member",
       2},
  };
  for (const BadResultCase& c : cases) {
    SCOPED_TRACE(c.what);
    TrustBed bed(c.env);
    ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
    const RunResult run = bed.master(c.args);
    EXPECT_EQ(run.exit_status, communicate::kErrorExit) << run.out << run.err;
    const auto tid = static_cast<std::int32_t>(member_tids(bed)[1]);
    const std::string head = std::string("ERROR ") + c.operation + ": " + c.problem;
    const std::string expected = c.value ? record(head, 1, " task", tid, " rcv_c=", *c.value)
                                         : record(head, 1, " task", tid);
    // The job queue refuses on standard output, the group exchanges in fort.1.
    const std::string& where = std::string(c.operation) == "x_cque_c" ? run.out : bed.fort1();
    EXPECT_TRUE(where.ends_with(expected)) << where;
    EXPECT_EQ(run.out.find("r8_frm_c("), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Kill notice"), std::string::npos) << run.out;
    EXPECT_TRUE(bed.no_worker_left());
  }
}

// The record of a stop after an error is out before the stop waits for the
// daemon to kill the workers: here the daemon is held up (the broken worker
// stops it and sends its result on a direct link), as a slow or stuck
// daemon would be, until the test has seen the record in the master's
// standard output: the master, whose stop waits for the daemon, has not
// ended then.
TEST(CheckedResult, RecordIsOutWhileTheStopWaitsForTheDaemon) {
  const test_support::TempDir go("trustgo");
  TrustBed bed(Env{{"WORKTEST_SHORT_RESULT", "5,2,1"},
                   {"WORKTEST_HOLD_DAEMON_MS", "1"},
                   {"WORKTEST_HOLD_DAEMON_UNTIL", go.file("go")}});
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const std::string output = bed.dir.file("stdout");
  std::atomic<bool> ended = false;
  RunResult run;
  std::thread master([&] {
    run = test_support::run_program(
        {test_support::bin_dir() + "/worktest_master", "queue", "3", "6", "5"}, bed.dir.path(), {},
        std::chrono::seconds(60), {test_support::ChildSetup::Output::file, output, {}});
    ended = true;
  });
  const std::string head = "ERROR x_cque_c: result ends before its values, member";
  const bool seen = work_test::wait_for(
      [&] { return test_support::read_file(output).value_or("").find(head) != std::string::npos; },
      std::chrono::seconds(30));
  const bool ended_when_seen = ended;
  test_support::write_file(go.file("go"), "");
  master.join();
  ASSERT_TRUE(seen) << test_support::read_file(output).value_or("");
  EXPECT_FALSE(ended_when_seen);
  EXPECT_EQ(run.exit_status, communicate::kErrorExit) << run.err;
  EXPECT_TRUE(bed.no_worker_left());
}

}  // namespace

}  // namespace trust
