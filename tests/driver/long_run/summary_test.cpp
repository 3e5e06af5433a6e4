// The run summary of a run that did not complete, end to end: marked
// interrupted after an error and after a termination signal, with the
// attempts that were running then; what was done is kept for a later run.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "bed.h"

namespace long_run {
namespace {

TEST(Summary, IsMarkedInterruptedWhenTheRunStopsAfterAnError) {
  // Individual 3 takes every worker it is given down with it: the queue
  // gives up after its third loss.
  Bed bed(lossy_dir(), {{"TORVO_DIE_T1", std::to_string(temperature(3))}});
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  write_population(bed.dir, 10);
  const RunResult r = bed.master({"--summary", "--joblog", "jobs.tsv", "--journal", "j"});
  EXPECT_EQ(r.exit_status, 1) << r.err;
  const std::size_t summary = r.err.find("master: run summary (interrupted)\n");
  ASSERT_NE(summary, std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  losses      3 lost, 0 timed out, 0 late\n", summary), std::string::npos)
      << r.err;
  // What was done before the stop is kept for a later run.
  std::size_t lost = 0;
  for (const auto& row : job_log_lines(bed.file("jobs.tsv"))) lost += row[7] == "lost";
  EXPECT_EQ(lost, 3u);
  const std::vector<int> kept = journal_jobs(bed.file("j"));
  EXPECT_EQ(std::count(kept.begin(), kept.end(), 3), 0);
}

// Jobs of 300 ms: when the signal comes after 6 results, every worker
// still has a job for seconds.
TEST(Summary, IsMarkedInterruptedWhenASignalEndsTheRun) {
  constexpr int kJobs = 30;
  const std::string expected = undisturbed(kJobs);
  Bed bed(logged_dir(), {{"TORVO_DELAY_MS", "300"}});
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  write_population(bed.dir, kJobs);
  const std::vector<std::string> args = {"--summary", "--journal", "run.journal", "--joblog",
                                         "jobs.tsv"};
  const auto [first, journalled] = run_until(
      bed, args, [&] { return journal_jobs(bed.file("run.journal")).size() >= 6; }, SIGINT);
  ASSERT_TRUE(journalled);
  EXPECT_EQ(first.exit_status, 128 + SIGINT) << first.err;
  EXPECT_NE(first.err.find("master: run summary (interrupted)\n"), std::string::npos) << first.err;
  ASSERT_TRUE(bed.no_task_left("torvo"));
  // Every attempt the summary counts has its line: those running when the
  // signal came as "interrupted".
  const auto rows = job_log_lines(bed.file("jobs.tsv"));
  std::map<int, int> interrupted;  // job: attempt
  for (const auto& row : rows) {
    if (row[7] == "interrupted") interrupted[std::stoi(row[0])] = std::stoi(row[6]);
  }
  EXPECT_EQ(interrupted.size(), static_cast<std::size_t>(kWorkers)) << bed.file("jobs.tsv");
  EXPECT_NE(first.err.find("  attempts    " + std::to_string(rows.size()) + "\n"),
            std::string::npos)
      << first.err;
  EXPECT_NE(first.err.find("  interrupted 5 attempts running when the run stopped\n"),
            std::string::npos)
      << first.err;
  // What the journal kept is not computed again; an interrupted job's
  // attempt in the resumed part counts on, in the run's second part, and
  // nothing is said of missing lines.
  const RunResult again = bed.master(args);
  EXPECT_EQ(again.exit_status, 0) << again.err;
  EXPECT_EQ(again.out, expected);
  EXPECT_EQ(again.err.find("without the lines"), std::string::npos) << again.err;
  for (const auto& row : job_log_lines(bed.file("jobs.tsv"))) {
    if (row[9] != "2" || row[7] != "done" || !interrupted.contains(std::stoi(row[0]))) continue;
    EXPECT_EQ(std::stoi(row[6]), interrupted[std::stoi(row[0])] + 1) << bed.file("jobs.tsv");
  }
}

}  // namespace
}  // namespace long_run
