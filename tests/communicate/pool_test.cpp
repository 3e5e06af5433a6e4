// The pool of workers (communicate/pool.h, pool_c.h, the Fortran module
// communicate_pool) driven by small masters in C, Fortran and C++
// (tests/programs/pool_*_master) on a private virtual machine with
// worktest_worker as the worker program: evaluations of different sizes on
// one pool, a worker killed between two evaluations, every status through
// each interface, a journal replayed over several evaluations, an
// evaluation stopped by an error and the pool closed after it, and pools
// one after the other in one process.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/work_support.h"

namespace {

using test_support::RunResult;
using work_test::Env;
using work_test::lines;
using work_test::WorkerBed;

const std::vector<std::string> kMasters = {"pool_c_master", "pool_f_master", "pool_cpp_master"};

RunResult run(const WorkerBed& bed, const std::string& master,
              const std::vector<std::string>& steps) {
  std::vector<std::string> argv = {test_support::bin_dir() + "/" + master};
  argv.insert(argv.end(), steps.begin(), steps.end());
  // With TORVO_OUT set, the pool gives its workers no default of its own
  // and says nothing about it.
  return test_support::run_program(argv, bed.dir.path(), {{"TORVO_OUT", bed.dir.file("torvo-out")}},
                                   std::chrono::seconds(60));
}

// The lines of a master's output without its "message:" lines, trailing
// blanks removed (Fortran's formats leave some).
std::vector<std::string> steps_of(const std::string& out) {
  std::vector<std::string> kept;
  for (std::string line : lines(out)) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (line.rfind("message: ", 0) != 0) kept.push_back(line);
  }
  return kept;
}

// The "message:" lines of a master's output.
std::vector<std::string> messages_of(const std::string& out) {
  std::vector<std::string> kept;
  for (const std::string& line : lines(out)) {
    if (line.rfind("message: ", 0) == 0) kept.push_back(line.substr(9));
  }
  return kept;
}

std::string joined(const std::vector<std::string>& v) {
  std::string text;
  for (const std::string& s : v) text += s + "\n";
  return text;
}

// ---- Evaluations of different sizes on one pool ----

TEST(Pool, EvaluationsOfDifferentSizesRunOnTheSameWorkers) {
  for (const std::string& master : kMasters) {
    SCOPED_TRACE(master);
    WorkerBed bed("pool_sizes", {});
    ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
    const RunResult r =
        run(bed, master,
            {"open:worktest_worker:3:1:-:-", "eval:5:5:4:0", "eval:12:6:3:0", "eval:0:5:3:0",
             "eval:1:5:7:0", "eval:100:5:2:0", "eval:4:5:0:0", "close"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(joined(steps_of(r.out)),
              "open 0\n"
              "eval 1 0 m=4 results=ok\n"
              "eval 2 0 m=3 results=ok\n"
              "eval 3 0 m=0 results=ok\n"
              "eval 4 0 m=7 results=ok\n"
              "eval 5 0 m=2 results=ok\n"
              "eval 6 0 m=0 results=ok\n"
              "close 0\n")
        << r.out;
    // Three tasks did every job of every evaluation: the workers stay up.
    const auto workers = bed.workers();
    EXPECT_EQ(workers.size(), 3u);
    EXPECT_EQ(work_test::jobs_logged(workers), 5 + 12 + 1 + 100 + 4);
    EXPECT_TRUE(bed.no_worker_left());
    EXPECT_EQ(r.err, "");
  }
}

// ---- A worker lost between two evaluations ----

TEST(Pool, WorkerKilledBetweenEvaluationsCostsNothingAndIsReplacedAsAsked) {
  struct Case {
    std::string master;
    std::string respawn;
    bool replaced;
  };
  for (const Case& c : {Case{"pool_c_master", "1", true}, Case{"pool_cpp_master", "1", true},
                        Case{"pool_c_master", "0", false}}) {
    SCOPED_TRACE(c.master + " respawn " + c.respawn);
    WorkerBed bed("pool_between", {});
    ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
    const RunResult r = run(bed, c.master,
                            {"open:worktest_worker:3:" + c.respawn + ":-:-", "eval:6:5:3:0", "kill",
                             "eval:9:5:3:20", "eval:4:5:3:0", "close"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const auto got = steps_of(r.out);
    ASSERT_EQ(got.size(), 6u) << r.out;
    EXPECT_EQ(got[1], "eval 1 0 m=3 results=ok");
    EXPECT_EQ(got[3], "eval 2 0 m=3 results=ok");
    EXPECT_EQ(got[4], "eval 3 0 m=3 results=ok");
    const std::string fort1 = bed.fort1();
    EXPECT_EQ(work_test::lost_members(fort1).size(), 1u) << fort1;
    EXPECT_EQ(fort1.find("REPLACED member") != std::string::npos, c.replaced) << fort1;
    EXPECT_EQ(fort1.find("IGNORED"), std::string::npos) << fort1;
    EXPECT_EQ(bed.workers().size(), c.replaced ? 4u : 3u);
    EXPECT_TRUE(bed.no_worker_left());
  }
}

// ---- Every status, through the C and the Fortran interfaces ----

struct StatusCase {
  std::string name;
  Env env;                         // for the workers
  std::vector<std::string> steps;  // with FILE for a file of the bed
  std::vector<std::string> expected;
  std::string message;  // part of the first message
  // The masters that take the steps: a C argument Fortran cannot pass is
  // tried in C alone.
  std::vector<std::string> masters = {"pool_c_master", "pool_f_master"};
};

std::vector<StatusCase> status_cases() {
  const std::string open3 = "open:worktest_worker:3:1:-:-";
  return {
      {"no workers", {}, {"open:worktest_worker:0:1:-:-"}, {"open 1"}, "0 workers"},
      {"a chunk out of range",
       {},
       {"open:worktest_worker:2:1:-:-:chunk=1001"},
       {"open 1"},
       "chunk must lie in 1 .. 1000"},
      {"a chunk of no job",
       {},
       {"open:worktest_worker:2:1:-:-:chunk=0"},
       {"open 1"},
       "chunk must lie in 1 .. 1000"},
      {"a route out of range",
       {},
       {"open:worktest_worker:2:1:-:-:route=2"},
       {"open 1"},
       "route must be one of COMM_ROUTE_*"},
      {"no such setting value",
       {},
       {"open:worktest_worker:2:1:-:-:failed=7"},
       {"open 1"},
       "failed must be one of COMM_FAILED_*"},
      {"evaluate when closed",
       {},
       {open3, "close", "eval:2:5:2:0"},
       {"open 0", "close 0", "eval 1 14 m=0 results=ok"},
       "not open"},
      {"no such program",
       {},
       {"open:no_such_worker:3:1:-:-"},
       {"open 13"},
       "worker program no_such_worker was found on no host's ep= path"},
      {"too many values per individual",
       {},
       {open3, "eval:2:10001:2:0", "eval:2:5:2:0", "close"},
       {"open 0", "eval 1 5 m=0 results=ok", "eval 2 0 m=2 results=ok", "close 0"},
       "10001 values per individual"},
      {"results without room",
       {},
       {open3, "eval:3:5:4:0:2", "eval:3:5:4:0", "close"},
       {"open 0", "eval 1 5 m=4 results=ok", "eval 2 0 m=4 results=ok", "close 0"},
       "do not fit"},
      // The C interface's own check, before the pool's.
      {"a negative capacity",
       {},
       {open3, "eval:3:5:4:0:4:-1", "close"},
       {"open 0", "eval 1 1 m=0 results=ok", "close 0"},
       "comm_pool_evaluate: n, k, capacity and stride must not be negative",
       {"pool_c_master"}},
      {"not a journal",
       {},
       {"open:worktest_worker:3:1:FILE:-"},
       {"open 6"},
       "not a journal of this master"},
      {"job log in no directory",
       {},
       {"open:worktest_worker:3:1:-:no/such/dir/jobs.tsv"},
       {"open 7"},
       "cannot create the job log no/such/dir/jobs.tsv"},
      {"journal in no directory",
       {},
       {"open:worktest_worker:3:1:no/such/dir/run.journal:-"},
       {"open 7"},
       "cannot open the journal no/such/dir/run.journal"},
      {"job lost three times",
       {{"WORKTEST_DIE_JOB", "1002"}},
       {open3, "eval:4:5:3:0", "eval:2:5:3:0", "close"},
       {"open 0", "eval 1 8 m=0 results=ok", "eval 2 12 m=0 results=ok", "close 0"},
       "job 2 was lost with its worker 3 times"},
      {"every worker lost",
       {{"WORKTEST_DIE_JOB", "*"}},
       {"open:worktest_worker:2:0:-:-", "eval:4:5:3:0", "close"},
       {"open 0", "eval 1 9 m=0 results=ok", "close 0"},
       "no worker is left while 4 jobs have no result"},
      {"result cut short",
       {{"WORKTEST_SHORT_RESULT", "1003,3,1"}},
       {open3, "eval:4:5:3:0", "close"},
       {"open 0", "eval 1 10 m=0 results=ok", "close 0"},
       "ends before its 3 values"},
      {"wait with nothing submitted",
       {},
       {open3, "wait", "close"},
       {"open 0", "wait 20 id=0 m=0 outcome=0 results=ok", "close 0"},
       "no job waits for its result to be taken"},
      {"cancel of no such job",
       {},
       {open3, "cancel:5", "close"},
       {"open 0", "cancel 21", "close 0"},
       "no job 5 waits or runs"},
      {"a wait that only looks",
       {{"WORKTEST_STOP_JOB", "1001001"}},
       {open3, "submit:1:5:2:0", "wait:0", "name:19", "close"},
       {"open 0", "submit 0 first=1", "wait 19 id=0 m=0 outcome=0 results=ok", "name timeout",
        "close 0"},
       "no job finished within the time given"},
      // Half a second, not half a millisecond (no tight bound above).
      {"a wait of 0.5 s",
       {{"WORKTEST_STOP_JOB", "1001001"}},
       {open3, "submit:1:5:2:0", "timed:0.5", "close"},
       {"open 0", "submit 0 first=1", "timed 19 waited=full", "close 0"},
       "no job finished within the time given",
       {"pool_c_master"}},
  };
}

TEST(Pool, EveryStatusComesBackThroughTheCAndFortranInterfaces) {
  for (const StatusCase& c : status_cases()) {
    for (const std::string& master : c.masters) {
      SCOPED_TRACE(c.name + ", " + master);
      WorkerBed bed("pool_status", c.env);
      ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
      test_support::write_file(bed.dir.file("notes.txt"), "my notes\n");
      std::vector<std::string> steps = c.steps;
      for (std::string& s : steps) {
        if (const auto at = s.find("FILE"); at != std::string::npos) s.replace(at, 4, "notes.txt");
      }
      const RunResult r = run(bed, master, steps);
      EXPECT_EQ(r.exit_status, 0) << r.err;
      EXPECT_EQ(joined(steps_of(r.out)), joined(c.expected)) << r.out;
      const auto messages = messages_of(r.out);
      ASSERT_FALSE(messages.empty()) << r.out;
      EXPECT_NE(messages.front().find(c.message), std::string::npos) << messages.front();
      // Whatever happened, no worker is left behind.
      EXPECT_TRUE(bed.no_worker_left());
      EXPECT_EQ(test_support::read_file(bed.dir.file("notes.txt")), "my notes\n");
    }
  }
}

TEST(Pool, CArgumentsThatCannotBeUsedAreRefused) {
  WorkerBed bed("pool_args", {});
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const RunResult closed = run(bed, "pool_c_master", {"args"});
  EXPECT_EQ(joined(steps_of(closed.out)), "args 1 14\n") << closed.out;
  const RunResult open =
      run(bed, "pool_c_master", {"open:worktest_worker:2:1:-:-", "args", "close"});
  EXPECT_EQ(joined(steps_of(open.out)), "open 0\nargs 1 1\nclose 0\n") << open.out;
  const RunResult fortran =
      run(bed, "pool_f_master", {"open:worktest_worker:2:1:-:-", "args", "close"});
  EXPECT_EQ(joined(steps_of(fortran.out)), "open 0\nargs 5\nclose 0\n") << fortran.out;
  EXPECT_TRUE(bed.no_worker_left());
}

// Each C pool keeps the message of its own last failed call, beside the
// process's message of the last failed call of all: a pool's call that
// succeeds leaves it, a pool that is closed has none.
TEST(Pool, EachCPoolKeepsTheMessageOfItsLastFailedCall) {
  WorkerBed bed("pool_messages", {});
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const RunResult r =
      run(bed, "pool_c_master",
          {"open:worktest_worker:2:1:-:-", "use:1", "open:worktest_worker:2:1:-:-", "lastmessage",
           "use:0", "cancel:5", "use:1", "wait", "use:0", "lastmessage", "eval:2:5:2:0",
           "lastmessage", "use:1", "lastmessage", "close", "lastmessage", "use:0", "close"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const std::string cancel = "no job 5 waits or runs";
  const std::string wait = "no job waits for its result to be taken";
  struct Expected {
    std::string pool;     // part of the pool's message; "" for none
    std::string process;  // part of the process's message; "" for none
  };
  const std::vector<Expected> expected = {
      {"", ""},        // slot 1 opened, nothing failed yet
      {cancel, wait},  // slot 0 after its cancel and slot 1's wait failed
      {cancel, wait},  // slot 0 after an evaluation that succeeded
      {wait, wait},    // slot 1
      {"", wait},      // slot 1 closed
  };
  std::vector<std::string> got;
  for (const std::string& line : steps_of(r.out)) {
    if (line.rfind("lastmessage ", 0) == 0) got.push_back(line);
  }
  ASSERT_EQ(got.size(), expected.size()) << r.out;
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(got[i]);
    const std::size_t process_at = got[i].find(" process=");
    ASSERT_NE(process_at, std::string::npos);
    const std::string pool = got[i].substr(17, process_at - 17);
    const std::string process = got[i].substr(process_at + 9);
    if (expected[i].pool.empty()) {
      EXPECT_EQ(pool, "");
    } else {
      EXPECT_NE(pool.find(expected[i].pool), std::string::npos);
    }
    if (expected[i].process.empty()) {
      EXPECT_EQ(process, "");
    } else {
      EXPECT_NE(process.find(expected[i].process), std::string::npos);
    }
  }
  EXPECT_NE(r.out.find("eval 1 0 m=2 results=ok"), std::string::npos) << r.out;
  EXPECT_TRUE(bed.no_worker_left());
}

// The pid of the pvmd whose command line names `hostfile`, or 0.
long daemon_of(const std::string& hostfile) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string cmdline =
        test_support::read_file(entry.path().string() + "/cmdline").value_or("");
    if (cmdline.rfind("pvmd", 0) == 0 && cmdline.find(hostfile) != std::string::npos) {
      return std::stol(entry.path().filename().string());
    }
  }
  return 0;
}

// The daemon dies (SIGKILL: it cannot end its tasks) while an evaluation
// waits (both workers have taken a job of 3 s): the receive fails, and the
// status says so instead of the process ending or hanging.
TEST(Pool, DaemonGoneInAnEvaluationIsAReceiveFailure) {
  WorkerBed bed("pool_daemon", {});
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const long daemon = daemon_of(bed.vm.tmp_dir() + "/hostfile");
  ASSERT_GT(daemon, 0);
  std::vector<std::string> argv = {test_support::bin_dir() + "/pool_c_master",
                                   "open:worktest_worker:2:1:-:-", "eval:4:5:3:3000", "close"};
  std::thread halt([&] {
    test_support::wait_for([&] { return work_test::jobs_logged(bed.workers()) == 2; },
                           std::chrono::seconds(30));
    ::kill(static_cast<pid_t>(daemon), SIGKILL);
  });
  const RunResult r = test_support::run_program(argv, bed.dir.path(), {}, std::chrono::seconds(60));
  halt.join();
  EXPECT_FALSE(r.timed_out);
  const auto got = steps_of(r.out);
  ASSERT_GE(got.size(), 2u) << r.out << r.err;
  EXPECT_EQ(got[1].rfind("eval 1 11 ", 0), 0u) << r.out;
  EXPECT_EQ(r.exit_status, 0);
  // The workers, their daemon gone, end by themselves.
  EXPECT_TRUE(bed.no_worker_left());
}

// SIGTERM while an evaluation waits: the workers are killed and the
// program ends by the signal, its journal kept. The same program's own
// disposition of the signal stands between calls.
TEST(Pool, TerminationSignalInAnEvaluationLeavesNoWorker) {
  for (const std::string master : {"pool_c_master", "pool_f_master"}) {
    SCOPED_TRACE(master);
    WorkerBed bed("pool_signal", {});
    ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
    std::vector<std::string> argv = {test_support::bin_dir() + "/" + master,
                                     "open:worktest_worker:3:1:run.journal:-", "eval:6:5:3:0",
                                     "eval:9:5:3:4000", "close"};
    std::thread signal([&] {
      // Once the first evaluation is in the journal and the workers have
      // taken jobs of the second (of 4 s each).
      test_support::wait_for(
          [&] {
            return lines(test_support::read_file(bed.dir.file("run.journal")).value_or(""))
                           .size() >= 7 &&
                   work_test::jobs_logged(bed.workers()) > 6;
          },
          std::chrono::seconds(30));
      for (const long pid :
           work_test::tasks_of(test_support::bin_dir() + "/" + master, bed.vm.tmp_dir())) {
        ::kill(static_cast<pid_t>(pid), SIGTERM);
      }
    });
    const RunResult r =
        test_support::run_program(argv, bed.dir.path(), {}, std::chrono::seconds(60));
    signal.join();
    EXPECT_EQ(r.exit_status, 128 + SIGTERM) << r.out << r.err;
    EXPECT_EQ(joined(steps_of(r.out)), "open 0\neval 1 0 m=3 results=ok\n") << r.out;
    EXPECT_TRUE(bed.no_worker_left());
    EXPECT_EQ(lines(test_support::read_file(bed.dir.file("run.journal")).value_or("")).size(), 7u);
  }
}

// A program's own handlers of SIGTERM, SIGINT and SIGHUP stand between the
// pool's calls: the pool notes the signals only while a call runs, and puts
// the program's handling back after each one, the pool open or closed.
TEST(Pool, ProgramsOwnSignalHandlersStandBetweenCalls) {
  WorkerBed bed("pool_handlers", {});
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const RunResult r = run(bed, "pool_c_master",
                          {"handle", "open:worktest_worker:3:1:-:-", "raise:TERM", "raise:INT",
                           "raise:HUP", "eval:6:5:3:0", "raise:TERM", "raise:INT", "raise:HUP",
                           "close", "raise:TERM", "raise:INT", "raise:HUP"});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  const std::string raised = "raise TERM handled\nraise INT handled\nraise HUP handled\n";
  EXPECT_EQ(joined(steps_of(r.out)), "handle\nopen 0\n" + raised + "eval 1 0 m=3 results=ok\n" +
                                         raised + "close 0\n" + raised)
      << r.out;
  EXPECT_TRUE(bed.no_worker_left());
}

// ---- A journal replayed over several evaluations ----

TEST(Pool, JournalGivesBackEveryEvaluationOfARunStartedAgain) {
  WorkerBed bed("pool_journal", {});
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const std::vector<std::string> steps = {"open:worktest_worker:3:1:run.journal:jobs.tsv",
                                          "eval:6:5:3:0", "eval:9:5:4:0", "eval:5:6:2:0", "close"};
  const std::string expected =
      "open 0\n"
      "eval 1 0 m=3 results=ok\n"
      "eval 2 0 m=4 results=ok\n"
      "eval 3 0 m=2 results=ok\n"
      "close 0\n";
  const RunResult first = run(bed, "pool_c_master", steps);
  ASSERT_EQ(joined(steps_of(first.out)), expected) << first.out;
  const std::string journal = test_support::read_file(bed.dir.file("run.journal")).value_or("");
  const auto entries = lines(journal);
  ASSERT_EQ(entries.size(), 1u + 6 + 9 + 5) << journal;
  // The first evaluation's jobs read as a one-evaluation journal does; the
  // later ones carry their evaluation.
  EXPECT_EQ(std::count_if(entries.begin() + 1, entries.end(),
                          [](const std::string& e) { return e.find(':') == std::string::npos; }),
            6);
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const std::string& e) { return e.rfind("3:", 0) == 0; }),
            5);
  EXPECT_EQ(work_test::jobs_logged(bed.workers()), 20);

  // Started again: every result from the journal, no job computed.
  std::filesystem::remove_all(bed.out);
  const RunResult again = run(bed, "pool_c_master", steps);
  EXPECT_EQ(joined(steps_of(again.out)), expected) << again.out;
  EXPECT_EQ(work_test::jobs_logged(bed.workers()), 0);
  EXPECT_EQ(test_support::read_file(bed.dir.file("run.journal")), journal);

  // Killed in the second evaluation: the first and 4 jobs of the second
  // are kept; only the other 10 are computed, and the journal grows to the
  // same entries.
  std::string cut;
  for (std::size_t i = 0; i < 1 + 6 + 4; ++i) cut += entries[i] + "\n";
  cut += entries[11].substr(0, 20);  // a torn entry
  test_support::write_file(bed.dir.file("run.journal"), cut);
  std::filesystem::remove_all(bed.out);
  const RunResult resumed = run(bed, "pool_c_master", steps);
  EXPECT_EQ(joined(steps_of(resumed.out)), expected) << resumed.out;
  EXPECT_EQ(work_test::jobs_logged(bed.workers()), 10);
  EXPECT_NE(resumed.err.find("the last entry is torn"), std::string::npos) << resumed.err;
  EXPECT_EQ(lines(test_support::read_file(bed.dir.file("run.journal")).value_or("")).size(),
            entries.size());
  // The job log holds every part of the run, with each attempt's evaluation.
  const auto log = lines(test_support::read_file(bed.dir.file("jobs.tsv")).value_or(""));
  ASSERT_EQ(log.size(), 1u + 20 + 10) << joined(log);
  EXPECT_EQ(log.front(),
            "Seq\tMember\tTid\tHost\tStarttime\tJobRuntime\tAttempt\tOutcome\tEval\tRun");
  for (std::size_t i = 1; i < log.size(); ++i) {
    const auto w = work_test::words(log[i]);
    ASSERT_EQ(w.size(), 10u) << log[i];
    EXPECT_TRUE(w[8] == "1" || w[8] == "2" || w[8] == "3") << log[i];
    // The first run's lines, then the resumed one's.
    EXPECT_EQ(w[9], i <= 20 ? "1" : "2") << log[i];
  }

  // Other input in the second evaluation (another delay): refused there.
  const RunResult other =
      run(bed, "pool_c_master",
          {"open:worktest_worker:3:1:run.journal:-", "eval:6:5:3:0", "eval:9:5:4:1", "close"});
  EXPECT_EQ(joined(steps_of(other.out)),
            "open 0\neval 1 0 m=3 results=ok\neval 2 6 m=0 results=ok\nclose 0\n")
      << other.out;
  EXPECT_NE(other.out.find("the input of job 1 of evaluation 2 is not the one the journal holds"),
            std::string::npos)
      << other.out;
  EXPECT_TRUE(bed.no_worker_left());
}

// ---- The library's version in each language ----

// The C, Fortran and C++ faces give the version of the project that built
// the library (no virtual machine needed).
TEST(Pool, EveryLanguageSaysTheProjectsVersion) {
  test_support::TempDir dir("pool_version");
  for (const std::string& master : kMasters) {
    SCOPED_TRACE(master);
    const RunResult r =
        test_support::run_program({test_support::bin_dir() + "/" + master, "version"}, dir.path(),
                                  {}, std::chrono::seconds(60));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(joined(steps_of(r.out)), "version " COMM_TEST_PROJECT_VERSION "\n") << r.out;
  }
}

// ---- Pools one after the other, and the C++ object's scope ----

TEST(Pool, PoolsOneAfterTheOtherInOneProcessStartAfresh) {
  for (const std::string& master : kMasters) {
    SCOPED_TRACE(master);
    WorkerBed bed("pool_twice", {});
    ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
    const RunResult r = run(bed, master,
                            {"open:worktest_worker:2:1:-:-", "eval:3:5:2:50", "close",
                             "open:worktest_worker:4:1:-:-", "eval:8:5:3:0", "close"});
    EXPECT_EQ(joined(steps_of(r.out)),
              "open 0\neval 1 0 m=2 results=ok\nclose 0\n"
              "open 0\neval 2 0 m=3 results=ok\nclose 0\n")
        << r.out;
    // The first pool's workers end after their stop notice; their reports
    // reach the second pool's receives and are taken without a record.
    const std::string fort1 = bed.fort1();
    EXPECT_EQ(fort1.find("IGNORED"), std::string::npos) << fort1;
    EXPECT_EQ(fort1.find("LOST"), std::string::npos) << fort1;
    EXPECT_EQ(bed.workers().size(), 6u);
    EXPECT_TRUE(bed.no_worker_left());
  }
}

TEST(Pool, CppPoolLeftToItsScopeClosesAndAnotherOpens) {
  WorkerBed bed("pool_scope", {});
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const RunResult r = run(bed, "pool_cpp_master",
                          {"open:worktest_worker:3:1:-:-", "move", "eval:4:5:2:0", "drop",
                           "open:worktest_worker:2:1:-:-", "eval:2:5:2:0", "drop"});
  EXPECT_EQ(joined(steps_of(r.out)),
            "open 0\nmove\neval 1 0 m=2 results=ok\ndrop\nopen 0\neval 2 0 m=2 results=ok\n"
            "drop\n")
      << r.out;
  // Every worker took its stop notice and wrote its last record.
  EXPECT_TRUE(test_support::wait_for([&] {
    return work_test::files_all_contain(bed.workers(), 5, "stop notice");
  })) << bed.workers().size();
  EXPECT_TRUE(bed.no_worker_left());
}

}  // namespace
