// A job log or journal that cannot be written, or a journal that cannot be
// forced to disk: later in the run it stops the run and kills the workers;
// before any worker it refuses the run.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bed.h"

namespace long_run {
namespace {

// Runs the master of `bed` with `args` after the shell words `before` (a
// limit, a variable), through /bin/sh.
RunResult run_after(const Bed& bed, const std::string& before,
                    const std::vector<std::string>& args) {
  std::string command = before + " exec";
  for (const std::string& a : bed.argv(args)) command += " '" + a + "'";
  return test_support::run_program({"/bin/sh", "-c", command}, bed.dir.path(), {},
                                   std::chrono::seconds(60));
}

struct LaterFailureCase {
  const char* what;
  std::vector<std::string> args;
  std::string before;   // shell words before the master starts
  std::string message;  // the first line on standard error
};

TEST(WriteFailure, StopsTheRunAndKillsTheWorkers) {
  Bed bed(logged_dir(), {{"TORVO_DELAY_MS", "50"}});
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  write_population(bed.dir, 40);
  // A file size limit (SIGXFSZ ignored, so that a write past it fails with
  // EFBIG) of 1536 bytes: the journal's first line and two entries of about
  // 480. An fsync that fails (the library bin/libfailing_fsync.so put
  // before the C library's) after a first result that comes when the
  // journal has been open for more than the second between two syncs; or
  // only the second one, which every later result must bring about.
  const std::vector<LaterFailureCase> cases = {
      {"a journal past the file size limit",
       {"--journal", "run.journal"},
       "ulimit -f 3 && trap '' XFSZ &&",
       "master: cannot write the journal run.journal: File too large"},
      {"a job log past the file size limit",
       {"--joblog", "jobs.tsv"},
       "ulimit -f 1 && trap '' XFSZ &&",
       "master: cannot write the job log jobs.tsv: File too large"},
      {"a journal that cannot be forced to disk",
       {"--journal", "run.journal"},
       "TORVO_DELAY_MS=1500 LD_PRELOAD=" + test_support::bin_dir() +
           "/libfailing_fsync.so ASAN_OPTIONS=verify_asan_link_order=0",
       "master: cannot force the journal to disk run.journal: Input/output error"},
      {"a journal that cannot be forced to disk after its first fsync",
       {"--journal", "run.journal"},
       "TORVO_DELAY_MS=1500 FAILING_FSYNC_PASS=1 LD_PRELOAD=" + test_support::bin_dir() +
           "/libfailing_fsync.so ASAN_OPTIONS=verify_asan_link_order=0",
       "master: cannot force the journal to disk run.journal: Input/output error"},
  };
  for (const LaterFailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(bed.dir.file("run.journal"));
    const RunResult r = run_after(bed, c.before, c.args);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.message + "\n")) << r.err;
    EXPECT_EQ(r.out.find(" plistout("), std::string::npos);
    EXPECT_TRUE(bed.no_task_left("torvo"));
  }
  // Before any worker: the job log cannot be created, or its first line not written.
  const RunResult full = bed.master({"--joblog", "/dev/full"});
  EXPECT_EQ(full.exit_status, 2);
  EXPECT_EQ(full.err, "master: cannot write the job log /dev/full: No space left on device\n");
  EXPECT_EQ(full.out, "");
  const RunResult missing = bed.master({"--joblog", "no/such/dir/jobs.tsv"});
  EXPECT_EQ(missing.exit_status, 2);
  EXPECT_EQ(missing.err,
            "master: cannot create the job log no/such/dir/jobs.tsv: No such file or directory\n");
}

}  // namespace
}  // namespace long_run
