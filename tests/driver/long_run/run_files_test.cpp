// The files of a run: a job log or journal that would write over an input
// file, fort.1, standard output or each other is refused before anything
// is written.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bed.h"

namespace long_run {
namespace {

// A job log or journal may not take the place of another file of the run.
TEST(RunFiles, ThatWouldWriteOverAnotherFileOfTheRunAreRefused) {
  Bed bed;
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  write_population(bed.dir, 4);
  const std::string density = bed.file("seq_d.in");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--joblog", "seq_d.in"}, "master: --joblog seq_d.in: that is seq_d.in\n"},
      {{"--joblog", "./seq_t.in"}, "master: --joblog ./seq_t.in: that is seq_t.in\n"},
      {{"--journal", "fort.1"}, "master: --journal fort.1: that is fort.1\n"},
      {{"--joblog", "x", "--journal", "./x"},
       "master: --joblog and --journal name the same file ./x\n"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(args[1]);
    const RunResult r = bed.master(args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, message);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(bed.file("seq_d.in"), density);
  EXPECT_FALSE(std::filesystem::exists(bed.dir.file("fort.1")));
  // Standard output into the file named for the job log.
  const RunResult r = test_support::run_program(
      {"/bin/sh", "-c", "exec '" + test_support::bin_dir() + "/master' --joblog out.txt > out.txt"},
      bed.dir.path(), {}, std::chrono::seconds(60));
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err,
            "master: --joblog out.txt: that is where standard output or standard error "
            "goes\n");
  EXPECT_TRUE(bed.torvo_files().empty());
}

}  // namespace
}  // namespace long_run
