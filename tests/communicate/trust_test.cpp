// Only the members of a group speak to its master, and only the daemons
// report losses: forged messages from a rogue task (worktest_rogue, a task
// of the same virtual machine that belongs to no group) and from a member
// that claims its own loss are ignored with a record, and the run ends as
// an undisturbed one, against real worktest_worker tasks on a private
// virtual machine driven by worktest_master.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "communicate/communicate.h"
#include "support/work_support.h"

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
