// scripts/timeline.py on the job log of a real run and on job logs written
// for it: one bar per attempt, a row per task, every outcome, a resumed run
// without the time it was down, a last line cut short, the size asked for.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bed.h"
#include "run/job_log.h"

#ifndef CLI_SCRIPTS_DIR
#error "CLI_SCRIPTS_DIR must name the directory of scripts/timeline.py"
#endif

namespace long_run {
namespace {

TEST(Timeline, DrawsOneBarPerLineOfARealRunsJobLog) {
  const TempDir marks("climark");
  Bed bed(lossy_dir(), {{"TORVO_DIE_T1", std::to_string(temperature(4))},
                        {"TORVO_DIE_MARK", marks.file("died")}});
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  write_population(bed.dir, 12);
  // The lost worker is not replaced: its last job goes to one of the others.
  ASSERT_EQ(bed.master({"--joblog", "jobs.tsv", "--no-respawn"}).exit_status, 0);
  const std::string script = std::string(CLI_SCRIPTS_DIR) + "/timeline.py";
  const RunResult r = test_support::run_program(
      {"/usr/bin/python3", script, "jobs.tsv", "-o", "timeline.png", "--list"}, bed.dir.path(), {},
      std::chrono::seconds(120));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(bed.file("timeline.png").starts_with("\x89PNG\r\n\x1a\n"));

  // The bars, in the job log's order: the same attempts, rows by task.
  const auto log = job_log_lines(bed.file("jobs.tsv"));
  const auto bars = job_log_lines(r.out);
  ASSERT_EQ(lines(r.out).front(), "Row\tTid\tHost\tSeq\tAttempt\tStart\tEnd\tOutcome\tLabelled");
  ASSERT_EQ(bars.size(), log.size()) << r.out;
  ASSERT_EQ(log.size(), 13u);
  std::map<std::string, std::string> row_of_task;
  std::set<std::string> rows;
  for (std::size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i + 2));
    const auto& bar = bars[i];
    const auto& line = log[i];
    ASSERT_EQ(bar.size(), 9u);
    EXPECT_EQ(bar[1], line[2]);  // Tid
    EXPECT_EQ(bar[2], line[3]);  // Host
    EXPECT_EQ(bar[3], line[0]);  // Seq
    EXPECT_EQ(bar[4], line[6]);  // Attempt
    EXPECT_EQ(bar[5], line[4]);  // Start
    EXPECT_NEAR(std::stod(bar[6]), std::stod(line[4]) + std::stod(line[5]), 0.0015);
    EXPECT_EQ(bar[7], line[7]);  // Outcome
    EXPECT_TRUE(bar[8] == "yes" || bar[8] == "no");
    const auto [at, fresh] = row_of_task.emplace(bar[1], bar[0]);
    EXPECT_EQ(at->second, bar[0]) << "one row per task";
    rows.insert(bar[0]);
  }
  EXPECT_EQ(rows.size(), row_of_task.size());
  EXPECT_EQ(rows.size(), 5u) << "five tasks took jobs; the lost one's last job went elsewhere";

  // Every outcome has its bar; tasks of one member get rows of their own.
  test_support::write_file(bed.dir.file("outcomes.tsv"),
                           std::string(communicate::kJobLogHeader) +
                               "1\t0\t262145\talpha\t1000.000\t2.000\t1\ttimeout\t1\t1\n"
                               "2\t1\t262146\tbeta\t1000.000\t3.000\t1\tdone\t1\t1\n"
                               "1\t0\t262147\talpha\t1002.100\t1.000\t2\tdone\t1\t1\n"
                               "2\t0\t262147\talpha\t1003.200\t0.500\t2\tlate\t1\t1\n"
                               "3\t1\t262146\tbeta\t1003.000\t0.250\t1\tlost\t1\t1\n");
  const RunResult outcomes = test_support::run_program(
      {"/usr/bin/python3", script, "outcomes.tsv", "-o", "outcomes.svg", "--list"}, bed.dir.path(),
      {}, std::chrono::seconds(120));
  ASSERT_EQ(outcomes.exit_status, 0) << outcomes.err;
  const auto outcome_bars = job_log_lines(outcomes.out);
  ASSERT_EQ(outcome_bars.size(), 5u) << outcomes.out;
  const std::vector<std::string> rows_expected = {"1", "3", "2", "2", "3"};
  const std::vector<std::string> outcomes_expected = {"timeout", "done", "done", "late", "lost"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(outcome_bars[i][0], rows_expected[i]) << outcomes.out;
    EXPECT_EQ(outcome_bars[i][7], outcomes_expected[i]) << outcomes.out;
  }
  EXPECT_TRUE(bed.file("outcomes.svg").find("<svg") != std::string::npos);

  // A last line cut short (the disk filled up while the master wrote it).
  test_support::write_file(bed.dir.file("torn.tsv"),
                           std::string(communicate::kJobLogHeader) +
                               "1\t0\t262145\talpha\t1000.000\t2.000\t1\tdone\t1\t1\n2\t1\t2621");
  const RunResult torn = test_support::run_program(
      {"/usr/bin/python3", script, "torn.tsv", "-o", "torn.svg", "--list"}, bed.dir.path(), {},
      std::chrono::seconds(120));
  EXPECT_EQ(torn.exit_status, 0) << torn.err;
  EXPECT_EQ(job_log_lines(torn.out).size(), 1u) << torn.out;
  EXPECT_EQ(torn.err, "timeline.py: torn.tsv line 3: a last line cut short is left out\n");

  test_support::write_file(bed.dir.file("bad.tsv"), "Seq\tHost\n1\talpha\n");
  const RunResult bad = test_support::run_program({"/usr/bin/python3", script, "bad.tsv"},
                                                  bed.dir.path(), {}, std::chrono::seconds(120));
  EXPECT_EQ(bad.exit_status, 2);
  EXPECT_TRUE(bad.err.starts_with("timeline.py: bad.tsv line 1: not a job log of the master"))
      << bad.err;
}

// The PNG's width and height in pixels, from its header.
std::pair<unsigned, unsigned> png_size(const std::string& png) {
  const auto at = [&](std::size_t i) {
    return static_cast<unsigned>(static_cast<unsigned char>(png.at(i)));
  };
  return {at(16) << 24 | at(17) << 16 | at(18) << 8 | at(19),
          at(20) << 24 | at(21) << 16 | at(22) << 8 | at(23)};
}

// A run stopped and resumed: its picture leaves the time down out and marks
// where the second part begins; job numbers of any length go where they fit,
// and the picture takes the size asked for. A job log of an earlier master,
// without the Eval and Run columns, is drawn as one part.
TEST(Timeline, LeavesTheTimeDownOutAndNumbersEveryBarThatHoldsItsNumber) {
  const TempDir dir("timeline");
  std::string log(communicate::kJobLogHeader);
  char line[160];
  for (int job = 1; job <= 120; ++job) {
    const int run = job <= 60 ? 1 : 2;
    const int member = (job - 1) % 5;
    // Each part's jobs one after the other on its five workers, 1 s each;
    // the second part begins an hour after the first ended.
    const double start = 1000.0 + (run == 1 ? 0.0 : 12.0 + 3600.0) + ((job - 1) % 60) / 5 * 1.0;
    const char* outcome = run == 1 && job > 55 ? "interrupted" : "done";
    std::snprintf(line, sizeof line, "%d\t%d\t%d\thost\t%.3f\t%.3f\t1\t%s\t1\t%d\n", job, member,
                  262145 + member + 100 * run, start, 1.0, outcome, run);
    log += line;
  }
  test_support::write_file(dir.file("resumed.tsv"), log);
  const std::string script = std::string(CLI_SCRIPTS_DIR) + "/timeline.py";
  const RunResult r =
      test_support::run_program({"/usr/bin/python3", script, "resumed.tsv", "-o", "resumed.png",
                                 "--list", "--width", "12", "--height", "5"},
                                dir.path(), {}, std::chrono::seconds(120));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(
      png_size(test_support::read_file(dir.file("resumed.png")).value_or(std::string(32, '\0'))),
      std::make_pair(1200u, 500u));
  const auto bars = job_log_lines(r.out);
  ASSERT_EQ(bars.size(), 120u);
  // A second's bar on a run of 24 s holds any of these numbers.
  for (const auto& bar : bars) EXPECT_EQ(bar[8], "yes") << "job " << bar[3];
  // The times listed are the job log's own; only the picture leaves the hour out.
  EXPECT_EQ(bars[60][5], "4612.000");

  const RunResult svg =
      test_support::run_program({"/usr/bin/python3", script, "resumed.tsv", "-o", "resumed.svg"},
                                dir.path(), {}, std::chrono::seconds(120));
  ASSERT_EQ(svg.exit_status, 0) << svg.err;
  const std::string picture = test_support::read_file(dir.file("resumed.svg")).value_or("");
  EXPECT_NE(picture.find("resumed 1 time, 1:00:00 down left out of the picture"),
            std::string::npos);
  EXPECT_NE(picture.find("24.0 s running"), std::string::npos);
  EXPECT_NE(picture.find("5 interrupted"), std::string::npos);

  // An earlier master's job log: eight columns, one part.
  test_support::write_file(dir.file("old.tsv"),
                           "Seq\tMember\tTid\tHost\tStarttime\tJobRuntime\tAttempt\tOutcome\n"
                           "1\t0\t262145\talpha\t1000.000\t2.000\t1\tdone\n");
  const RunResult old =
      test_support::run_program({"/usr/bin/python3", script, "old.tsv", "-o", "old.png", "--list"},
                                dir.path(), {}, std::chrono::seconds(120));
  EXPECT_EQ(old.exit_status, 0) << old.err;
  EXPECT_EQ(job_log_lines(old.out).size(), 1u) << old.out;

  const RunResult wide =
      test_support::run_program({"/usr/bin/python3", script, "old.tsv", "--width", "0.5"},
                                dir.path(), {}, std::chrono::seconds(120));
  EXPECT_EQ(wide.exit_status, 2);
  EXPECT_EQ(wide.err, "timeline.py: --width 0.5: a size of 1 to 200 inches\n");
}

}  // namespace
}  // namespace long_run
