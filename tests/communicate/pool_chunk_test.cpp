// Chunks of jobs between a pool and workers on the serve loop, against a
// real pvmd: the workers serve_pool_{c,cpp,f}_worker compute the jobs of
// the pool's test masters (pool_c_master, pool_f_master) as
// worktest_worker does, so that "results=ok" checks every individual's
// values. With chunk > 1 the results are those of single jobs, a classic
// worker in such a pool gets single jobs, a job cancelled in a chunk is
// passed over, a worker that dies in the middle of a chunk costs each of
// its jobs one loss (and a job that kills every worker comes back failed
// with the go-on setting, alone), a chunk answered with another number of
// results is refused, job timeouts count from a worker's start and per job
// of a chunk, and the journal and the job log stay per individual, across
// a resumed run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/work_support.h"

namespace {

using test_support::RunResult;
using work_test::lines;
using work_test::WorkerBed;

// A bed whose workers of both kinds write their task output files into
// out/ (the serve loop's through TORVO_OUT, worktest_worker's through
// WORKTEST_OUT).
const std::string kJobsDone = "jobs done=";

struct ChunkBed : WorkerBed {
  // `files`: variables that name files of the bed (name, file).
  explicit ChunkBed(const std::string& prefix, work_test::Env extra = {}, work_test::Env files = {})
      : WorkerBed(prefix, std::move(extra), with_output(std::move(files))) {}

  static work_test::Env with_output(work_test::Env files) {
    files.emplace_back("TORVO_OUT", "out");
    return files;
  }

  RunResult run(const std::string& master, const std::vector<std::string>& steps) const {
    std::vector<std::string> argv = {test_support::bin_dir() + "/" + master};
    argv.insert(argv.end(), steps.begin(), steps.end());
    return test_support::run_program(argv, dir.path(), {}, std::chrono::seconds(240));
  }

  // The jobs the serve-loop workers say they did ("jobs done=" of each
  // task that took its stop notice).
  // The workers write it as they end, after their master: it is awaited
  // until `expected` (a wide safety net, not a time that is measured).
  long jobs_served(long expected) const {
    long jobs = 0;
    work_test::wait_for([&] {
      jobs = 0;
      for (const auto& [name, text] : work_test::task_files(out, "torvo_std")) {
        const std::size_t at = text.find(kJobsDone);
        if (at != std::string::npos) jobs += std::stol(text.substr(at + kJobsDone.size()));
      }
      return jobs == expected;
    });
    return jobs;
  }

  // The job log's lines after its header, each split into its columns.
  std::vector<std::vector<std::string>> job_log() const {
    std::vector<std::vector<std::string>> rows;
    const auto all = lines(test_support::read_file(dir.file("jobs.tsv")).value_or(""));
    for (std::size_t i = 1; i < all.size(); ++i) rows.push_back(work_test::words(all[i]));
    return rows;
  }
};

// The lines of a master's output without its "message:" lines, trailing
// blanks removed (Fortran's formats leave some).
std::string steps_of(const std::string& out) {
  std::string kept;
  for (std::string line : lines(out)) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (line.rfind("message: ", 0) != 0) kept += line + "\n";
  }
  return kept;
}

// Job log columns.
constexpr std::size_t kSeq = 0, kTid = 2, kStart = 4, kAttempt = 6, kOutcome = 7, kEval = 8,
                      kRun = 9;

// The most jobs of evaluation `eval` that went out together: to one task
// at the same moment (one chunk).
int largest_message(const std::vector<std::vector<std::string>>& log, const std::string& eval) {
  std::map<std::string, int> together;
  for (const auto& w : log) {
    if (w.size() == 10 && w[kEval] == eval) ++together[w[kTid] + " " + w[kStart]];
  }
  int most = 0;
  for (const auto& [key, n] : together) most = std::max(most, n);
  return most;
}

// ---- The results of single jobs, in chunks ----

struct SameCase {
  std::string master;
  std::string worker;
  int chunk;
  int largest;  // the most jobs of evaluation 2 in one message
  // The pool says once, on standard error, that its workers take one job
  // at a time.
  bool says_single_jobs = false;
};

// The first evaluation lets every member say that it takes chunks; the
// second (20 ms a job) shows how many went out together; then
// populations of other sizes, submitted jobs of two sizes (a chunk holds
// jobs of one size), results of 10000 values and a chunk's share at the
// end of a batch.
TEST(PoolChunks, ChunksGiveTheResultsOfSingleJobs) {
  const std::vector<SameCase> cases = {
      {"pool_c_master", "serve_pool_c_worker", 1, 1},
      {"pool_c_master", "serve_pool_c_worker", 7, 7},
      {"pool_c_master", "serve_pool_c_worker", 1000, 10},
      {"pool_c_master", "serve_pool_cpp_worker", 4, 4},
      {"pool_c_master", "serve_pool_f_worker", 1000, 10},
      {"pool_f_master", "serve_pool_c_worker", 5, 5},
      // A classic worker never offers to take chunks: single jobs.
      {"pool_c_master", "worktest_worker", 1000, 1, true},
  };
  const std::vector<std::string> steps = {
      "eval:3:5:3:0",     "eval:30:5:3:20", "eval:1000:5:4:0", "submit:40:5:3:0", "submit:21:6:2:0",
      "eval:7:5:10000:0", "waitall",        "eval:1:5:3:0",    "eval:2:5:3:0",    "close"};
  const std::string expected =
      "open 0\n"
      "eval 1 0 m=3 results=ok\n"
      "eval 2 0 m=3 results=ok\n"
      "eval 3 0 m=4 results=ok\n"
      "submit 0 first=1034\n"
      "submit 0 first=1074\n"
      "eval 4 0 m=10000 results=ok\n"
      "waitall 61 ok failed=0 20\n"
      "eval 5 0 m=3 results=ok\n"
      "eval 6 0 m=3 results=ok\n"
      "close 0\n";
  constexpr long kJobs = 3 + 30 + 1000 + 40 + 21 + 7 + 1 + 2;
  for (const SameCase& c : cases) {
    SCOPED_TRACE(c.master + ", " + c.worker + ", chunk " + std::to_string(c.chunk));
    ChunkBed bed("pool_chunk_same");
    ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
    std::vector<std::string> all = {"open:" + c.worker +
                                    ":3:1:-:jobs.tsv:chunk=" + std::to_string(c.chunk)};
    all.insert(all.end(), steps.begin(), steps.end());
    const RunResult r = bed.run(c.master, all);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(steps_of(r.out), expected) << r.out;
    std::size_t said = 0;
    for (const std::string& line : lines(r.err)) {
      if (line.find("takes no chunks") != std::string::npos) ++said;
    }
    EXPECT_EQ(said, c.says_single_jobs ? 1u : 0u) << r.err;
    if (c.says_single_jobs) {
      EXPECT_NE(r.err.find("pool_c_master: chunk 1000: worker task "), std::string::npos) << r.err;
    }
    const auto log = bed.job_log();
    EXPECT_EQ(log.size(), static_cast<std::size_t>(kJobs));
    EXPECT_TRUE(std::all_of(log.begin(), log.end(), [](const auto& w) {
      return w.size() == 10 && w[kOutcome] == "done" && w[kAttempt] == "1";
    }));
    EXPECT_EQ(largest_message(log, "2"), c.largest)
        << test_support::read_file(bed.dir.file("jobs.tsv")).value_or("");
    if (c.worker != "worktest_worker") {
      EXPECT_EQ(bed.jobs_served(kJobs), kJobs);
    }
    const std::string fort1 = bed.fort1();
    EXPECT_EQ(fort1.find("IGNORED"), std::string::npos) << fort1;
    EXPECT_EQ(fort1.find("LOST"), std::string::npos) << fort1;
    EXPECT_TRUE(bed.no_task_left(c.worker));
  }
}

// ---- A worker that dies in the middle of a chunk ----

struct DeathCase {
  std::string name;
  bool once;                   // only the first task that takes job 5 dies
  std::string failed_setting;  // "" or ":failed=1"
  std::string eval2;           // the second evaluation's line
  // Outcomes of individual 5's attempts, and of each other individual of
  // its chunk (1 .. 10), in order.
  std::vector<std::string> job5;
  std::vector<std::string> others;
  int losses;  // "LOST member" records
};

// After the first evaluation every member takes chunks: the second's 30
// individuals go out 10 to each, 1 .. 10 to member 0, whose task dies on
// individual 5 after computing 1 .. 4. Each of the ten is lost once, goes
// out again alone and completes; individual 5, when it kills every task
// that takes it, comes back failed after its third loss with the go-on
// setting, and the rest of the evaluation completes.
TEST(PoolChunks, AWorkerDeadInAChunkCostsEachOfItsJobsOneLoss) {
  const std::vector<DeathCase> cases = {
      {"dies once", true, "", "eval 2 0 m=3 results=ok", {"lost", "done"}, {"lost", "done"}, 1},
      {"dies every time, go on",
       false,
       ":failed=1",
       "eval 2 0 m=3 results=ok failed=5",
       {"lost", "lost", "failed"},
       {"lost", "done"},
       3},
  };
  for (const DeathCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkBed bed("pool_chunk_death", {{"SERVE_DIE_JOB", "2005"}},
                 c.once ? work_test::Env{{"SERVE_DIE_ONCE", "died"}} : work_test::Env{});
    ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
    const RunResult r = bed.run(
        "pool_c_master", {"open:serve_pool_c_worker:3:1:-:jobs.tsv:chunk=10" + c.failed_setting,
                          "eval:3:5:3:0", "eval:30:5:3:0", "close"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(steps_of(r.out), "open 0\neval 1 0 m=3 results=ok\n" + c.eval2 + "\nclose 0\n")
        << r.out;
    std::map<int, std::vector<std::string>> outcomes;  // individual of evaluation 2 -> attempts
    for (const auto& w : bed.job_log()) {
      ASSERT_EQ(w.size(), 10u);
      if (w[kEval] != "2") continue;
      auto& list = outcomes[std::stoi(w[kSeq])];
      EXPECT_EQ(w[kAttempt], std::to_string(list.size() + 1));
      list.push_back(w[kOutcome]);
    }
    ASSERT_EQ(outcomes.size(), 30u);
    for (const auto& [seq, list] : outcomes) {
      SCOPED_TRACE("individual " + std::to_string(seq));
      if (seq == 5) {
        EXPECT_EQ(list, c.job5);
      } else if (seq <= 10) {
        EXPECT_EQ(list, c.others);
      } else {
        EXPECT_EQ(list, std::vector<std::string>{"done"});
      }
    }
    const std::string fort1 = bed.fort1();
    int losses = 0;
    for (const std::string& line : lines(fort1)) {
      const auto w = work_test::words(line);
      losses += w.size() > 2 && w[0] == "LOST" && w[1] == "member";
    }
    EXPECT_EQ(losses, c.losses) << fort1;
    // The first loss is member 0's, in its chunk's first job.
    const std::size_t first = fort1.find("LOST member");
    ASSERT_NE(first, std::string::npos);
    const auto w = work_test::words(fort1.substr(first, fort1.find('\n', first) - first));
    ASSERT_EQ(w.size(), 7u) << fort1;
    EXPECT_EQ(w[2], "0");
    EXPECT_EQ(w[6], "1");
    EXPECT_TRUE(bed.no_task_left("serve_pool_c_worker"));
  }
}

// ---- A job cancelled while in a chunk ----

// The submitted jobs 4 .. 33 go out 10 to each member; job 6, cancelled
// before the pool takes any answer, has its values passed over when its
// chunk's answer comes, and the others of the chunk are filed.
TEST(PoolChunks, AJobCancelledInAChunkIsPassedOver) {
  ChunkBed bed("pool_chunk_cancel");
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const RunResult r =
      bed.run("pool_c_master", {"open:serve_pool_c_worker:3:1:-:jobs.tsv:chunk=10", "eval:3:5:3:0",
                                "submit:30:5:3:5", "cancel:6", "pending", "waitall", "close"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(steps_of(r.out),
            "open 0\neval 1 0 m=3 results=ok\nsubmit 0 first=4\ncancel 0\npending 29\n"
            "waitall 29 ok failed=0 20\nclose 0\n")
      << r.out;
  std::map<std::string, std::vector<std::string>> outcomes;  // submitted job -> attempts
  for (const auto& w : bed.job_log()) {
    ASSERT_EQ(w.size(), 10u);
    if (w[kEval] == "0") outcomes[w[kSeq]].push_back(w[kOutcome]);
  }
  ASSERT_EQ(outcomes.size(), 30u);
  for (const auto& [seq, list] : outcomes) {
    EXPECT_EQ(list, std::vector<std::string>{seq == "6" ? "cancelled" : "done"}) << seq;
  }
  EXPECT_EQ(largest_message(bed.job_log(), "0"), 10);
  EXPECT_EQ(bed.jobs_served(33), 33);
}

// ---- A worker that lies about its chunk ----

// worktest_rogue, run as a pool's worker, answers single jobs rightly and
// a chunk of 5 jobs with 6 results: the answer is refused and stops the
// pool, whose workers are killed.
TEST(PoolChunks, AChunkAnsweredWithAnotherJobCountIsRefused) {
  ChunkBed bed("pool_chunk_liar");
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const RunResult r = bed.run("pool_c_master", {"open:worktest_rogue:1:1:-:-:chunk=5",
                                                "eval:2:5:3:0", "eval:5:5:3:0", "close"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(steps_of(r.out), "open 0\neval 1 0 m=3 results=ok\neval 2 10 m=0 results=ok\nclose 0\n")
      << r.out;
  EXPECT_NE(r.out.find("answered a chunk of 5 jobs with 6 results"), std::string::npos) << r.out;
  EXPECT_TRUE(bed.no_task_left("worktest_rogue"));
}

// ---- Job timeouts: from a worker's start, and a chunk's ----

struct TimeoutCase {
  std::string name;
  work_test::Env env;
  work_test::Env files;  // variables that name files of the bed
  std::string open;
  std::vector<std::string> steps;
  std::string expected;
  int timeouts;         // TIMEOUT records in fort.1
  int largest_message;  // the most jobs of evaluation 2 in one message (0: not checked)
};

// A job's time starts when its worker has said that it is up: workers that
// take 3 s to start (and each replacement as long) under a job timeout of
// 1.5 s do their jobs, while one that hangs on its first job once it is up
// is still timed out. A chunk of 10 jobs of 400 ms is overdue only after
// 10 timeouts of 2 s.
TEST(PoolChunks, JobTimeoutsCountFromTheWorkersStartAndPerJobOfAChunk) {
  const std::vector<TimeoutCase> cases = {
      {"a start longer than the job timeout",
       {{"SERVE_START_MS", "3000"}},
       {},
       "open:serve_pool_c_worker:2:1:-:jobs.tsv:1.5",
       {"eval:6:5:3:0", "close"},
       "open 0\neval 1 0 m=3 results=ok\nclose 0\n",
       0,
       0},
      {"a hang in the first job after a slow start",
       {{"SERVE_START_MS", "3000"}, {"SERVE_STOP_JOB", "1001"}},
       {{"SERVE_DIE_ONCE", "stopped"}},
       "open:serve_pool_c_worker:2:1:-:jobs.tsv:1.5",
       {"eval:4:5:3:0", "close"},
       "open 0\neval 1 0 m=3 results=ok\nclose 0\n",
       1,
       0},
      {"a chunk longer than one job timeout",
       {},
       {},
       "open:serve_pool_c_worker:2:1:-:jobs.tsv:2:chunk=10",
       {"eval:2:5:3:0", "eval:20:5:3:400", "close"},
       "open 0\neval 1 0 m=3 results=ok\neval 2 0 m=3 results=ok\nclose 0\n",
       0,
       10},
  };
  for (const TimeoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkBed bed("pool_chunk_timeout", c.env, c.files);
    ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
    std::vector<std::string> steps = {c.open};
    steps.insert(steps.end(), c.steps.begin(), c.steps.end());
    const RunResult r = bed.run("pool_c_master", steps);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(steps_of(r.out), c.expected) << r.out;
    const std::string fort1 = bed.fort1();
    int timeouts = 0;
    for (const std::string& line : lines(fort1)) timeouts += line.starts_with(" TIMEOUT member");
    EXPECT_EQ(timeouts, c.timeouts) << fort1;
    if (c.largest_message > 0) {
      EXPECT_EQ(largest_message(bed.job_log(), "2"), c.largest_message)
          << test_support::read_file(bed.dir.file("jobs.tsv")).value_or("");
    }
    EXPECT_TRUE(bed.no_task_left("serve_pool_c_worker"));
  }
}

// ---- The journal and the job log of a resumed run ----

// The journal holds one entry per individual whatever went out together;
// a run cut short in its second evaluation computes only the individuals
// the journal lacks, and the job log continues with them.
TEST(PoolChunks, AResumedRunComputesOnlyWhatTheJournalLacks) {
  ChunkBed bed("pool_chunk_journal");
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const std::vector<std::string> steps = {
      "open:serve_pool_c_worker:3:1:run.journal:jobs.tsv:chunk=10", "eval:3:5:3:0", "eval:30:5:4:0",
      "eval:20:6:2:0", "close"};
  const std::string expected =
      "open 0\neval 1 0 m=3 results=ok\neval 2 0 m=4 results=ok\neval 3 0 m=2 results=ok\n"
      "close 0\n";
  const RunResult first = bed.run("pool_c_master", steps);
  ASSERT_EQ(steps_of(first.out), expected) << first.out;
  const auto entries = lines(test_support::read_file(bed.dir.file("run.journal")).value_or(""));
  ASSERT_EQ(entries.size(), 1u + 3 + 30 + 20);
  EXPECT_EQ(bed.jobs_served(53), 53);
  EXPECT_EQ(bed.job_log().size(), 53u);

  // Cut in the second evaluation: 12 of its individuals kept.
  std::string cut;
  for (std::size_t i = 0; i < 1 + 3 + 12; ++i) cut += entries[i] + "\n";
  test_support::write_file(bed.dir.file("run.journal"), cut);
  std::filesystem::remove_all(bed.out);
  const RunResult resumed = bed.run("pool_c_master", steps);
  EXPECT_EQ(steps_of(resumed.out), expected) << resumed.out;
  EXPECT_EQ(bed.jobs_served(18 + 20), 18 + 20);
  EXPECT_EQ(lines(test_support::read_file(bed.dir.file("run.journal")).value_or("")).size(),
            entries.size());
  const auto log = bed.job_log();
  ASSERT_EQ(log.size(), 53u + 38u);
  std::map<std::string, int> resumed_jobs;  // by evaluation
  for (std::size_t i = 53; i < log.size(); ++i) {
    EXPECT_EQ(log[i][kRun], "2");
    EXPECT_EQ(log[i][kOutcome], "done");
    ++resumed_jobs[log[i][kEval]];
  }
  EXPECT_EQ(resumed_jobs, (std::map<std::string, int>{{"2", 18}, {"3", 20}}));
  EXPECT_TRUE(bed.no_task_left("serve_pool_c_worker"));
}

}  // namespace
