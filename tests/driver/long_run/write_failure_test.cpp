// A job log or journal that cannot be written: later in the run it stops
// the run and kills the workers; before any worker it refuses the run.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "bed.h"

namespace long_run {
namespace {

// Runs the master of `bed` with `args` with files limited to `bytes` (and
// SIGXFSZ ignored, so a write past the limit fails with EFBIG).
RunResult run_with_file_limit(const Bed& bed, const std::vector<std::string>& args, int blocks) {
  std::string command = "ulimit -f " + std::to_string(blocks) + " && trap '' XFSZ && exec";
  for (const std::string& a : bed.argv(args)) command += " '" + a + "'";
  return test_support::run_program({"/bin/sh", "-c", command}, bed.dir.path(), {},
                                   std::chrono::seconds(60));
}

TEST(WriteFailure, StopsTheRunAndKillsTheWorkers) {
  Bed bed(logged_dir(), {{"TORVO_DELAY_MS", "50"}});
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  write_population(bed.dir, 40);
  // 1536 bytes: the journal's first line and two entries of about 480.
  for (const auto& [option, file, what] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"--journal", "run.journal", "cannot write the journal"},
           {"--joblog", "jobs.tsv", "cannot write the job log"}}) {
    SCOPED_TRACE(option);
    const RunResult r = run_with_file_limit(bed, {option, file}, option == "--joblog" ? 1 : 3);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_TRUE(r.err.starts_with("master: " + what + " " + file + ": File too large\n")) << r.err;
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
