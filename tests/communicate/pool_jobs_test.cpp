// The pool at work beyond the classic limits, through the small masters in
// C and Fortran (tests/programs/pool_*_master) on a private virtual
// machine with worktest_worker: pools of more than 33 workers and of any
// population, two pools open at once with programs of their own, jobs
// submitted, waited for and cancelled, an individual that crashes its
// worker coming back failed while the rest of its generation completes,
// the refusal of more tasks on a host than its daemon holds, and what a
// pool stopped by an error leaves behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "communicate/contract.h"
#include "support/work_support.h"

namespace {

using test_support::RunResult;
using work_test::Env;
using work_test::lines;
using work_test::WorkerBed;

RunResult run(const WorkerBed& bed, const std::string& master,
              const std::vector<std::string>& steps) {
  std::vector<std::string> argv = {test_support::bin_dir() + "/" + master};
  argv.insert(argv.end(), steps.begin(), steps.end());
  return test_support::run_program(argv, bed.dir.path(), {}, std::chrono::seconds(240));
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

std::string joined(const std::vector<std::string>& v) {
  std::string text;
  for (const std::string& s : v) text += s + "\n";
  return text;
}

// The "me=" record of every task output file: how many tasks took each
// member index.
std::map<long, int> member_indices(const std::map<std::string, std::string>& files) {
  std::map<long, int> count;
  for (const auto& [name, text] : files) {
    if (const auto me = work_test::value_after(text, "me=")) ++count[*me];
  }
  return count;
}

// ---- No ceiling: workers beyond 33, populations of any size ----

struct SizeCase {
  std::string name;
  int workers;
  std::vector<std::string> evaluations;  // eval steps
  std::vector<std::string> expected;     // their lines
  int jobs;                              // jobs the workers did in all
};

TEST(PoolAtScale, MoreThanThirtyThreeWorkersAndPopulationsOfAnySize) {
  const std::vector<SizeCase> cases = {
      {"34 workers, 101 individuals",
       34,
       {"eval:101:5:4:0", "eval:34:5:2:0"},
       {"eval 1 0 m=4 results=ok", "eval 2 0 m=2 results=ok"},
       101 + 34},
      {"40 workers, 10000 individuals of 20 values",
       40,
       {"eval:10000:20:20:0"},
       {"eval 1 0 m=20 results=ok"},
       10000},
      {"3 workers, 10001 individuals and results of 10000 values",
       3,
       {"eval:10001:5:3:0", "eval:3:10000:10000:0"},
       {"eval 1 0 m=3 results=ok", "eval 2 0 m=10000 results=ok"},
       10001 + 3},
  };
  for (const SizeCase& c : cases) {
    for (const std::string master : {"pool_c_master", "pool_f_master"}) {
      SCOPED_TRACE(c.name + ", " + master);
      WorkerBed bed("pool_scale", {});
      ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
      std::vector<std::string> steps = {"open:worktest_worker:" + std::to_string(c.workers) +
                                        ":1:-:-"};
      steps.insert(steps.end(), c.evaluations.begin(), c.evaluations.end());
      steps.push_back("close");
      const RunResult r = run(bed, master, steps);
      EXPECT_EQ(r.exit_status, 0) << r.err;
      std::vector<std::string> expected = {"open 0"};
      expected.insert(expected.end(), c.expected.begin(), c.expected.end());
      expected.push_back("close 0");
      EXPECT_EQ(joined(steps_of(r.out)), joined(expected)) << r.out;
      const auto workers = bed.workers();
      EXPECT_EQ(workers.size(), static_cast<std::size_t>(c.workers));
      EXPECT_EQ(work_test::jobs_logged(workers), c.jobs);
      // Each member knows its index in its block of 33: members 33.. are 0.. again.
      const std::map<long, int> indices = member_indices(workers);
      for (int i = 0; i < std::min(c.workers, 33); ++i) {
        EXPECT_EQ(indices.count(i) ? indices.at(i) : 0, (c.workers - 1 - i) / 33 + 1) << i;
      }
      const std::string fort1 = bed.fort1();
      EXPECT_EQ(fort1.find("IGNORED"), std::string::npos) << fort1;
      EXPECT_TRUE(bed.no_worker_left());
    }
  }
}

// A worker that replaces a lost member beyond the first 33 gets the task-id
// list of that member's block, with its own task id in it: its member
// index is the lost one's position in the block, and its results, which
// carry that index, are taken when it gets a job. Job 1035, the 35th of
// the first wave, goes to member 34; the first task that takes it crashes.
TEST(PoolAtScale, AReplacementBeyondThirtyThreeGetsItsBlocksList) {
  WorkerBed bed("pool_block_replaced", {{"WORKTEST_DIE_JOB", "1035"}}, {{"WORKTEST_ONCE", "once"}});
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const RunResult r =
      run(bed, "pool_c_master", {"open:worktest_worker:40:1:-:-", "eval:40:5:3:0", "close"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(joined(steps_of(r.out)), "open 0\neval 1 0 m=3 results=ok\nclose 0\n") << r.out;
  // fort.1: "REPLACED member <m>  task <old>  by <new>  on <host>".
  long member = -1;
  long replacement = 0;
  for (const std::string& line : lines(bed.fort1())) {
    std::istringstream in(line);
    std::string replaced, word, task, by;
    long old = 0;
    if (in >> replaced >> word >> member >> task >> old >> by >> replacement &&
        replaced == "REPLACED") {
      break;
    }
    member = -1;
  }
  EXPECT_EQ(member, 34) << bed.fort1();
  // The replacement may still be starting when the pool closes (another
  // member took the job again): its record comes when it has read its list.
  const std::string name = "worktest_worker_std" + std::to_string(replacement);
  std::string text;
  EXPECT_TRUE(test_support::wait_for([&] {
    const auto workers = bed.workers();
    const auto file = workers.find(name);
    text = file != workers.end() ? file->second : std::string();
    return work_test::value_after(text, "me=").has_value();
  })) << "no member index from the replacement "
      << replacement;
  EXPECT_EQ(work_test::value_after(text, "me="), member % 33) << text;
  EXPECT_EQ(bed.fort1().find("IGNORED"), std::string::npos) << bed.fort1();
  EXPECT_TRUE(bed.no_worker_left());
}

// A replacement whose task-id list cannot be sent (pvm_send fails for the
// list's tag: bin/libfailing_send.so before libpvm3) is ended at once, not
// left waiting for its list: once the pool has closed, no task of the
// master is left while the master still runs. The member stays lost and
// the other worker computes the evaluation.
TEST(PoolReplacement, OneThatCannotGetItsListIsEnded) {
  WorkerBed bed("pool_list_unsent", {{"WORKTEST_DIE_JOB", "1002"}}, {{"WORKTEST_ONCE", "once"}});
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_options = asan != nullptr ? asan : "";
  const RunResult r = test_support::run_program(
      {test_support::bin_dir() + "/pool_c_master", "open:worktest_worker:2:1:-:-", "eval:4:5:3:0",
       "close", "tasksgone"},
      bed.dir.path(),
      {{"LD_PRELOAD", test_support::bin_dir() + "/libfailing_send.so"},
       {"ASAN_OPTIONS", asan_options + ":verify_asan_link_order=0"},
       {"FAILING_SEND_TAG", std::to_string(COMM_TAG_TIDS)}},
      std::chrono::seconds(120));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(joined(steps_of(r.out)), "open 0\neval 1 0 m=3 results=ok\nclose 0\ntasksgone 0\n")
      << r.out;
  EXPECT_NE(bed.fort1().find("REPLACEMENT failed, member"), std::string::npos) << bed.fort1();
  EXPECT_TRUE(bed.no_worker_left());
}

// ---- Two pools at once ----

// Pool 0 runs worktest_worker, pool 1 worktest_twin; their jobs are
// submitted in turns, evaluated in between, and each pool's results come
// back to it alone (each job once, its own values).
TEST(PoolsAtOnce, TwoPoolsOfDifferentProgramsTakeTheirOwnResults) {
  for (const std::string master : {"pool_c_master", "pool_f_master"}) {
    SCOPED_TRACE(master);
    WorkerBed bed("pool_two", {});
    ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
    const RunResult r = run(bed, master,
                            {"open:worktest_worker:3:1:-:-",
                             "use:1",
                             "open:worktest_twin:2:1:-:-",
                             "use:0",
                             "submit:20:5:3:5",
                             "use:1",
                             "submit:15:5:4:5",
                             "use:0",
                             "submit:10:5:3:5",
                             "use:1",
                             "eval:7:5:2:0",
                             "use:0",
                             "eval:4:5:6:0",
                             "pending",
                             "waitall",
                             "use:1",
                             "pending",
                             "waitall",
                             "close",
                             "use:0",
                             "close"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(joined(steps_of(r.out)),
              "open 0\nuse 1\nopen 0\nuse 0\nsubmit 0 first=1\nuse 1\nsubmit 0 first=1\nuse 0\n"
              "submit 0 first=21\nuse 1\neval 1 0 m=2 results=ok\nuse 0\neval 2 0 m=6 results=ok\n"
              "pending 30\nwaitall 30 ok failed=0 20\nuse 1\npending 15\n"
              "waitall 15 ok failed=0 20\nclose 0\nuse 0\nclose 0\n")
        << r.out;
    EXPECT_EQ(work_test::jobs_logged(bed.workers()), 30 + 4);
    EXPECT_EQ(work_test::jobs_logged(work_test::task_files(bed.out, "worktest_twin_std")), 15 + 7);
    const std::string fort1 = bed.fort1();
    EXPECT_EQ(fort1.find("IGNORED"), std::string::npos) << fort1;
    EXPECT_TRUE(bed.no_worker_left());
    EXPECT_TRUE(bed.no_task_left("worktest_twin"));
  }
}

// ---- Submit, wait, cancel ----

TEST(PoolJobs, SubmittedJobsComeBackOnceEachAndCancelledOnesNever) {
  for (const std::string master : {"pool_c_master", "pool_f_master"}) {
    SCOPED_TRACE(master);
    WorkerBed bed("pool_submit", {});
    ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
    // Three workers take jobs 1 .. 3 at once; 4 .. 6 wait. Job 2 is
    // cancelled while it runs, 5 while it waits.
    const RunResult r = run(
        bed, master,
        {"open:worktest_worker:3:1:-:-", "submit:6:5:3:300", "pending", "cancel:2", "cancel:5",
         "cancel:5", "pending", "waitall", "pending", "wait", "submit:1:5:2:0", "wait", "close"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(joined(steps_of(r.out)),
              "open 0\nsubmit 0 first=1\npending 6\ncancel 0\ncancel 0\ncancel 21\npending 4\n"
              "waitall 4 ok failed=0 20\npending 0\nwait 20 id=0 m=0 outcome=0 results=ok\n"
              "submit 0 first=7\nwait 0 id=7 m=2 outcome=0 results=ok\nclose 0\n")
        << r.out;
    // Job 5 never went out; job 2's worker finished it, unheard.
    EXPECT_EQ(work_test::jobs_logged(bed.workers()), 6);
    EXPECT_TRUE(bed.no_worker_left());
  }
  // One worker: job 2 goes out only once the result of job 1, cancelled
  // while it ran, has come, and the job log says "cancelled" for it.
  WorkerBed bed("pool_cancel_running", {});
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const RunResult r = run(bed, "pool_c_master",
                          {"open:worktest_worker:1:1:-:jobs.tsv", "submit:1:5:3:300", "cancel:1",
                           "submit:1:5:2:0", "wait", "close"});
  EXPECT_EQ(joined(steps_of(r.out)),
            "open 0\nsubmit 0 first=1\ncancel 0\nsubmit 0 first=2\n"
            "wait 0 id=2 m=2 outcome=0 results=ok\nclose 0\n")
      << r.out;
  std::vector<std::string> outcomes;  // after the header
  const auto log = lines(test_support::read_file(bed.dir.file("jobs.tsv")).value_or(""));
  for (std::size_t i = 1; i < log.size(); ++i) {
    const auto w = work_test::words(log[i]);
    if (w.size() == 10) outcomes.push_back(w[0] + " " + w[7]);
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"1 cancelled", "2 done"}));
  EXPECT_TRUE(bed.no_worker_left());
}

// ---- Submitted jobs in the journal and the job log ----

// A program that submits the same individuals in the same order gets them
// back from the journal, each checked against its input; the job log names
// a submitted job by its id, in evaluation 0.
TEST(PoolJobs, SubmittedJobsComeBackFromTheJournalOfTheSameInput) {
  WorkerBed bed("pool_submit_journal", {});
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const std::vector<std::string> steps = {"open:worktest_worker:3:1:run.journal:jobs.tsv:summary=1",
                                          "submit:6:5:3:0",
                                          "eval:4:5:2:0",
                                          "submit:4:5:3:0",
                                          "waitall",
                                          "close"};
  const std::string expected =
      "open 0\nsubmit 0 first=1\neval 1 0 m=2 results=ok\nsubmit 0 first=11\n"
      "waitall 10 ok failed=0 20\nclose 0\n";
  const RunResult first = run(bed, "pool_c_master", steps);
  ASSERT_EQ(joined(steps_of(first.out)), expected) << first.out;
  const std::string journal = test_support::read_file(bed.dir.file("run.journal")).value_or("");
  const auto entries = lines(journal);
  ASSERT_EQ(entries.size(), 1u + 10 + 4) << journal;
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const std::string& e) { return e.rfind("0:", 0) == 0; }),
            10);
  // The job log: Seq the id and Eval 0 for the submitted jobs, Seq the
  // individual's number and Eval 1 for the evaluation's.
  std::map<std::string, std::vector<std::string>> seqs;  // by Eval
  for (const std::string& line :
       lines(test_support::read_file(bed.dir.file("jobs.tsv")).value_or(""))) {
    const auto w = work_test::words(line);
    if (w.size() == 10 && w[7] == "done") seqs[w[8]].push_back(w[0]);
  }
  for (auto& [eval, seq] : seqs) std::sort(seq.begin(), seq.end());
  EXPECT_EQ(seqs["0"],
            (std::vector<std::string>{"1", "11", "12", "13", "14", "2", "3", "4", "5", "6"}));
  EXPECT_EQ(seqs["1"], (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(work_test::jobs_logged(bed.workers()), 14);

  // Again: every result from the journal, no job computed.
  std::filesystem::remove_all(bed.out);
  const RunResult again = run(bed, "pool_c_master", steps);
  EXPECT_EQ(joined(steps_of(again.out)), expected) << again.out;
  EXPECT_EQ(work_test::jobs_logged(bed.workers()), 0);
  EXPECT_EQ(test_support::read_file(bed.dir.file("run.journal")), journal);
  EXPECT_NE(again.err.find("jobs        14 of 14 done (14 from the journal)"), std::string::npos)
      << again.err;

  // Other input in the first submit (another delay): refused, nothing goes in.
  const RunResult other =
      run(bed, "pool_c_master",
          {"open:worktest_worker:3:1:run.journal:-", "submit:6:5:3:1", "pending", "close"});
  EXPECT_EQ(joined(steps_of(other.out)), "open 0\nsubmit 6 first=0\npending 0\nclose 0\n")
      << other.out;
  EXPECT_NE(other.out.find("the input of submitted job 1 is not the one the journal holds"),
            std::string::npos)
      << other.out;
  EXPECT_TRUE(bed.no_worker_left());
}

// ---- A failed individual is a result ----

struct FailedCase {
  std::string name;
  std::vector<std::string> masters;
  int generations;  // evaluations of 4 individuals in which individual 3 crashes its worker
  int values;       // result values per individual
};

// Individual 3 crashes its worker every time, in each of the first
// `generations` evaluations of a pool of 3 workers: with failed =
// COMM_FAILED_RETURN it comes back failed (NaN results, whatever the
// number of values) after its third loss, the rest of its generation
// completes and the next one runs on the replaced workers, for as many
// generations as there are (each costs 3 replacements, the default limit
// is 6 per evaluation). A failed individual counts as answered: the run
// ends complete, not "interrupted". A submitted job does the same through
// wait, batch after batch. The job log says "failed" for the last attempt.
TEST(PoolFailed, ACrashingIndividualComesBackFailedAndThePoolGoesOn) {
  const std::vector<FailedCase> cases = {
      {"three values", {"pool_c_master", "pool_f_master"}, 1, 3},
      {"one value", {"pool_c_master"}, 1, 1},
      {"one in each of five generations", {"pool_c_master"}, 5, 3},
  };
  for (const FailedCase& c : cases) {
    for (const std::string& master : c.masters) {
      SCOPED_TRACE(c.name + ", " + master);
      std::string dying;
      std::vector<std::string> steps = {"open:worktest_worker:3:1:-:jobs.tsv:failed=1:summary=1"};
      std::string expected = "open 0\n";
      const std::string eval = "eval:4:5:" + std::to_string(c.values) + ":0";
      for (int e = 1; e <= c.generations + 1; ++e) {
        steps.push_back(eval);
        expected += "eval " + std::to_string(e) + " 0 m=" + std::to_string(c.values) +
                    " results=ok" + (e <= c.generations ? " failed=3" : "") + "\n";
        if (e <= c.generations) dying += (dying.empty() ? "" : "|") + std::to_string(1000 * e + 3);
      }
      steps.push_back("close");
      expected += "close 0\n";
      WorkerBed bed("pool_failed", {{"WORKTEST_DIE_JOB", dying}});
      ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
      const RunResult r = run(bed, master, steps);
      EXPECT_EQ(r.exit_status, 0) << r.err;
      EXPECT_EQ(joined(steps_of(r.out)), expected) << r.out;
      EXPECT_NE(r.err.find("run summary\n"), std::string::npos) << r.err;
      std::map<std::string, std::vector<std::string>> outcomes_of_3;  // by evaluation
      for (const std::string& line :
           lines(test_support::read_file(bed.dir.file("jobs.tsv")).value_or(""))) {
        const auto w = work_test::words(line);
        if (w.size() == 10 && w[0] == "3") outcomes_of_3[w[8]].push_back(w[7]);
      }
      for (int e = 1; e <= c.generations; ++e) {
        EXPECT_EQ(outcomes_of_3[std::to_string(e)],
                  (std::vector<std::string>{"lost", "lost", "failed"}))
            << "evaluation " << e;
      }
      EXPECT_EQ(work_test::lost_jobs(bed.fort1()),
                std::vector<int>(static_cast<std::size_t>(3 * c.generations), 3));
      EXPECT_TRUE(bed.no_worker_left());
    }
  }
  // Submitted, in five batches: the job that crashes its worker is the
  // second of each submit (1000000 + 1000 s + 2), 3 replacements a batch
  // where the default limit is 4 for each.
  std::vector<std::string> steps = {"open:worktest_worker:2:1:-:-:failed=1"};
  std::string expected = "open 0\n";
  std::string dying;
  for (int s = 1; s <= 5; ++s) {
    steps.insert(steps.end(), {"submit:4:5:3:0", "waitall"});
    expected += "submit 0 first=" + std::to_string(4 * s - 3) + "\nwaitall 4 ok failed=1 20\n";
    dying += (s > 1 ? "|" : "") + std::to_string(1000000 + 1000 * s + 2);
  }
  steps.push_back("close");
  expected += "close 0\n";
  WorkerBed bed("pool_failed_wait", {{"WORKTEST_DIE_JOB", dying}});
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const RunResult r = run(bed, "pool_c_master", steps);
  EXPECT_EQ(joined(steps_of(r.out)), expected) << r.out;
  EXPECT_TRUE(bed.no_worker_left());
}

// ---- What a pool stopped by an error leaves behind ----

// A job lost three times stops the pool: its workers are killed at once
// (none is left before close), and close writes the summary and the job
// log as a run that did not complete.
TEST(PoolStopped, WorkersGoAtTheErrorAndCloseSaysInterrupted) {
  {
    WorkerBed bed("pool_stopped", {{"WORKTEST_DIE_JOB", "1002"}});
    ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
    const RunResult r = run(
        bed, "pool_c_master",
        {"open:worktest_worker:3:1:-:jobs.tsv:summary=1", "eval:4:5:3:0", "tasksgone", "close"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(joined(steps_of(r.out)), "open 0\neval 1 8 m=0 results=ok\ntasksgone 0\nclose 0\n")
        << r.out;
    EXPECT_NE(r.err.find("run summary (interrupted)"), std::string::npos) << r.err;
    const auto log = lines(test_support::read_file(bed.dir.file("jobs.tsv")).value_or(""));
    ASSERT_GE(log.size(), 1u + 3);
    int lost = 0;
    for (std::size_t i = 1; i < log.size(); ++i) {
      const auto w = work_test::words(log[i]);
      if (w.size() == 10 && w[0] == "2" && w[7] == "lost") ++lost;
    }
    EXPECT_EQ(lost, 3) << joined(log);
  }
  // Closed while two jobs of 20 s run: they did not complete.
  {
    WorkerBed bed("pool_closed_running", {});
    ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
    const RunResult r =
        run(bed, "pool_c_master",
            {"open:worktest_worker:2:1:-:jobs.tsv:summary=1", "submit:2:5:3:20000", "close"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(joined(steps_of(r.out)), "open 0\nsubmit 0 first=1\nclose 0\n") << r.out;
    EXPECT_NE(r.err.find("run summary (interrupted)"), std::string::npos) << r.err;
    int interrupted = 0;
    for (const std::string& line :
         lines(test_support::read_file(bed.dir.file("jobs.tsv")).value_or(""))) {
      const auto w = work_test::words(line);
      interrupted += w.size() == 10 && w[7] == "interrupted";
    }
    EXPECT_EQ(interrupted, 2);
    EXPECT_TRUE(bed.no_worker_left());
  }
}

// ---- A termination signal with two pools open ----

// SIGTERM while one pool waits: the workers of both pools are killed, both
// summaries say "interrupted", and the program ends by the signal.
TEST(PoolsAtOnce, TerminationSignalKillsTheWorkersOfEveryPool) {
  WorkerBed bed("pool_two_signal", {});
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  std::vector<std::string> argv = {test_support::bin_dir() + "/pool_c_master",
                                   "open:worktest_worker:3:1:-:-:summary=1",
                                   "use:1",
                                   "open:worktest_twin:2:1:-:-:summary=1",
                                   "submit:4:5:3:0",
                                   "waitall",
                                   "use:0",
                                   "submit:6:5:3:60000",
                                   "wait",
                                   "close"};
  std::thread signal([&] {
    // Once pool 1 is done and pool 0's three workers compute their long jobs.
    test_support::wait_for([&] { return work_test::jobs_logged(bed.workers()) >= 3; },
                           std::chrono::seconds(60));
    for (const long pid :
         work_test::tasks_of(test_support::bin_dir() + "/pool_c_master", bed.vm.tmp_dir())) {
      ::kill(static_cast<pid_t>(pid), SIGTERM);
    }
  });
  const RunResult r =
      test_support::run_program(argv, bed.dir.path(), {}, std::chrono::seconds(120));
  signal.join();
  EXPECT_EQ(r.exit_status, 128 + SIGTERM) << r.out << r.err;
  EXPECT_EQ(joined(steps_of(r.out)),
            "open 0\nuse 1\nopen 0\nsubmit 0 first=1\nwaitall 4 ok failed=0 20\nuse 0\n"
            "submit 0 first=1\n")
      << r.out;
  std::size_t interrupted = 0;
  for (std::size_t at = r.err.find("run summary (interrupted)"); at != std::string::npos;
       at = r.err.find("run summary (interrupted)", at + 1)) {
    ++interrupted;
  }
  EXPECT_EQ(interrupted, 2u) << r.err;
  EXPECT_TRUE(bed.no_worker_left());
  EXPECT_TRUE(bed.no_task_left("worktest_twin"));
}

// ---- Tasks per host ----

// A pool that would put more tasks on the host than its daemon holds is
// refused before any task starts, the tasks running there counted: the
// master itself, then also the 10 workers of a pool open (450 alone would
// fit beside the master), each once although the daemon may still be
// taking their connections when the next open counts.
TEST(PoolHosts, MoreTasksOnAHostThanItsDaemonHoldsAreRefusedBeforeAnySpawn) {
  WorkerBed bed("pool_host_full", {});
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const RunResult r =
      run(bed, "pool_c_master",
          {"open:worktest_worker:460:1:-:-", "open:worktest_worker:10:1:-:-", "use:1",
           "open:worktest_worker:450:1:-:-", "use:0", "eval:2:5:2:0", "close"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(joined(steps_of(r.out)),
            "open 18\nopen 0\nuse 1\nopen 18\nuse 0\neval 1 0 m=2 results=ok\nclose 0\n")
      << r.out;
  EXPECT_NE(r.out.find("460 worker tasks on host"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("where 1 task runs already"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("450 worker tasks on host"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("where 11 tasks run already"), std::string::npos) << r.out;
  // Only the 10 workers of the pool that fitted were started (each writes
  // its task output file as it starts).
  EXPECT_TRUE(test_support::wait_for([&] { return bed.workers().size() >= 10; }));
  EXPECT_EQ(bed.workers().size(), 10u);
  EXPECT_TRUE(bed.no_worker_left());
}

// Connections the daemon has accepted but not yet matched to a task (it
// lists each with task id 0 until the task says who it is) are no tasks:
// 455 of them held open, as a burst of workers starting at once leaves for
// a moment, keep no pool of 10 from opening beside the master. The daemon
// accepts in order, so all of them are listed by the time it has taken
// the master's own connection.
TEST(PoolHosts, ConnectionsTheDaemonHasNotMatchedAreNoTasks) {
  WorkerBed bed("pool_host_unmatched", {});
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const std::string address_file = bed.vm.tmp_dir() + "/pvmd." + std::to_string(::getuid());
  const std::string address = lines(test_support::read_file(address_file).value_or("")).at(0);
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  ASSERT_LT(address.size(), sizeof where.sun_path) << address;
  std::memcpy(where.sun_path, address.c_str(), address.size() + 1);
  std::vector<int> held;
  for (int i = 0; i < 455; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    held.push_back(fd);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where), 0)
        << std::strerror(errno);
  }
  const RunResult r =
      run(bed, "pool_c_master", {"open:worktest_worker:10:1:-:-", "eval:2:5:2:0", "close"});
  for (const int fd : held) ::close(fd);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "open 0\neval 1 0 m=2 results=ok\nclose 0\n");
  EXPECT_TRUE(bed.no_worker_left());
}

}  // namespace
