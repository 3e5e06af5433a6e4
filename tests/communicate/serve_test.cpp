// The serve loop (comm_serve, communicate::serve, serve of the Fortran
// module) against a real pvmd: serve_master speaks the chunk protocol to one
// worker in each language (the hello, a single job, chunks of 1, 7 and 1000
// jobs, a chunk of jobs without values, the stop notice), and a job that
// makes the worker's function fail ends the worker with the record that
// names it. And torvo's model on the loop under the master program, which
// sends single jobs: the same standard output as torvo's, also when each
// task takes 3 s to start under a job timeout of 1.5 s (the master reads
// the hello then: a job's time starts when its worker is up). (The loop
// in Python: tests/python/test_worker.py.)
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/work_support.h"
#include "testing/example_input.h"

namespace {

using test_support::RunResult;
using work_test::record;

const std::string kSteps =
    "hello 0 1000\n"
    "job 3: 2 5 -6\n"
    "chunk 1 of 3: ok\n"
    "chunk 7 of 20: ok\n"
    "chunk 1000 of 20: ok\n"
    "chunk 2 of 0: ok\n";
constexpr int kJobs = 1 + 1 + 7 + 1000 + 2;

struct Worker {
  const char* program;
  std::string failure;  // the record of the job that makes it fail
};

const std::vector<Worker>& workers() {
  static const std::vector<Worker> list = {
      {"serve_c_worker",
       record("ERROR serve: the function returned", 3, " in job", kJobs + 1, " of this worker")},
      {"serve_cpp_worker", record("ERROR serve: the model threw: ", "a job of -1")},
      {"serve_f_worker", record("ERROR serve: result count outside 0..10000, m=", 10001, " in job",
                                kJobs + 1, " of this worker")},
  };
  return list;
}

struct ServeBed : work_test::WorkerBed {
  ServeBed() : WorkerBed("serve", {}, {}, test_support::bin_dir(), "TORVO_OUT") {}
  RunResult serve_master(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {test_support::bin_dir() + "/serve_master"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run_program(argv, dir.path(), {}, std::chrono::seconds(60));
  }
  // The one task output file, once it holds `text`.
  std::string output_holding(const std::string& text) const {
    std::string found;
    work_test::wait_for([&] {
      const auto files = work_test::task_files(out, "torvo_std");
      found = files.size() == 1 ? files.begin()->second : "";
      return found.find(text) != std::string::npos;
    });
    return found;
  }
};

TEST(ServeLoop, JobsAndChunksInEveryLanguage) {
  for (const Worker& w : workers()) {
    SCOPED_TRACE(w.program);
    ServeBed bed;
    ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
    const RunResult r = bed.serve_master({w.program});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, kSteps + "stopped\n");
    const std::string done = record("jobs done=", kJobs);
    EXPECT_NE(bed.output_holding(done).find(done), std::string::npos) << bed.output_holding(done);
  }
}

TEST(ServeLoop, AFailingFunctionEndsTheWorkerWithItsRecord) {
  for (const Worker& w : workers()) {
    SCOPED_TRACE(w.program);
    ServeBed bed;
    ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
    const RunResult r = bed.serve_master({w.program, "fail"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, kSteps + "failed: the task ended\n");
    const std::string text = bed.output_holding(w.failure);
    EXPECT_NE(text.find(w.failure), std::string::npos) << text;
    EXPECT_EQ(text.find("jobs done="), std::string::npos) << text;
  }
}

struct TorvoRun {
  std::string name;
  std::string ep;
  work_test::Env env;
  std::vector<std::string> options;
};

TEST(ServeLoop, TorvoOnTheLoopGivesTheMasterTorvosOutput) {
  const std::string serve = test_support::bin_dir() + "/serve";
  const std::vector<TorvoRun> runs = {
      {"torvo", test_support::bin_dir(), {}, {"--route", "direct"}},
      {"on the loop", serve, {}, {"--route", "direct"}},
      // Through the daemons: a direct link would wait for the start
      // before the task-id list leaves.
      {"on the loop, a start longer than the job timeout",
       serve,
       {{"SERVE_START_MS", "3000"}},
       {"--job-timeout", "1.5"}},
  };
  std::string first;
  for (const TorvoRun& run : runs) {
    SCOPED_TRACE(run.name);
    work_test::WorkerBed bed("servemaster", run.env, {}, run.ep, "TORVO_OUT");
    ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
    test_support::place_example_input(bed.dir.path());
    const RunResult r = bed.run_master(std::chrono::seconds(60), run.options);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    if (first.empty()) {
      first = r.out;
      EXPECT_NE(first.find(" plistout("), std::string::npos) << first;
    } else {
      EXPECT_EQ(r.out, first);
    }
    EXPECT_EQ(bed.fort1().find("TIMEOUT"), std::string::npos) << bed.fort1();
    EXPECT_TRUE(bed.no_task_left("torvo"));
  }
}

}  // namespace
