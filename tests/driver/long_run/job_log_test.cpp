// The job log, end to end: one line per attempt of a job (a lost worker's
// attempt and the job's second one, a replaced worker), written where a
// symbolic link points, and into a FIFO that waits for its reader.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bed.h"
#include "run/job_log.h"

namespace long_run {
namespace {

TEST(JobLog, OneLinePerJobInAnUndisturbedRun) {
  constexpr int kJobs = 12;
  const std::string expected = undisturbed(kJobs);
  Bed bed;
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  write_population(bed.dir, kJobs);
  test_support::write_file(bed.dir.file("jobs.tsv"), std::string(10000, 'x'));  // an older one
  const auto before = std::chrono::system_clock::now();
  const RunResult r = bed.master({"--joblog", "jobs.tsv"});
  const auto after = std::chrono::system_clock::now();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected);

  const std::string log = bed.file("jobs.tsv");
  EXPECT_TRUE(log.starts_with(std::string(communicate::kJobLogHeader))) << log;
  const auto rows = job_log_lines(log);
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kJobs)) << log;
  const auto files = bed.torvo_files();
  const double from = std::chrono::duration<double>(before.time_since_epoch()).count();
  const double to = std::chrono::duration<double>(after.time_since_epoch()).count();
  std::set<int> jobs;
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 10u);
    jobs.insert(std::stoi(row[0]));
    EXPECT_GE(std::stoi(row[1]), 0);
    EXPECT_LT(std::stoi(row[1]), kWorkers);
    EXPECT_EQ(files.count("torvo_std" + row[2]), 1u) << "no task output file of task " << row[2];
    EXPECT_EQ(row[3], rows.front()[3]);  // one host
    EXPECT_FALSE(row[3].empty());
    const double start = std::stod(row[4]);
    const double run_time = std::stod(row[5]);
    EXPECT_GE(start, from - 0.001);
    EXPECT_LE(start + run_time, to + 0.001);
    EXPECT_GE(run_time, 0.0);
    EXPECT_EQ(row[4].size() - row[4].find('.'), 4u) << "milliseconds: " << row[4];
    EXPECT_EQ(row[6], "1");
    EXPECT_EQ(row[7], "done");
    EXPECT_EQ(row[8], "1");  // the master's one evaluation
    EXPECT_EQ(row[9], "1");  // the run's first part
  }
  EXPECT_EQ(jobs.size(), static_cast<std::size_t>(kJobs));
  EXPECT_EQ(*jobs.begin(), 1);
  EXPECT_EQ(*jobs.rbegin(), kJobs);
}

TEST(JobLog, LostWorkerGivesALostLineAndASecondAttempt) {
  constexpr int kJobs = 10;
  constexpr int kDying = 3;
  const std::string expected = undisturbed(kJobs);
  const TempDir marks("climark");
  Bed bed(lossy_dir(), {{"TORVO_DIE_T1", std::to_string(temperature(kDying))},
                        {"TORVO_DIE_MARK", marks.file("died")}});
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  write_population(bed.dir, kJobs);
  // The job log named through a symbolic link is written where it points.
  test_support::write_file(bed.dir.file("real.tsv"), "older contents\n");
  std::filesystem::create_symlink("real.tsv", bed.dir.file("jobs.tsv"));
  // The lost worker is not replaced (--no-respawn): four are left.
  const RunResult r = bed.master({"--joblog", "jobs.tsv", "--progress", "--no-respawn"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  // The progress and the summary count the lost worker and its attempt.
  EXPECT_NE(r.err.find("\nmaster: 10/10 jobs done, 0 running, 4 workers on 1 host, 1 lost, "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\n  attempts    11\n  losses      1 lost, 0 timed out, 0 late\n"),
            std::string::npos)
      << r.err;
  const auto host_line = work_test::words(lines(r.err).back());
  ASSERT_EQ(host_line.size(), 5u) << r.err;
  EXPECT_EQ(host_line[1], "5") << r.err;   // workers that ran there
  EXPECT_EQ(host_line[2], "10") << r.err;  // jobs done there
  EXPECT_TRUE(std::filesystem::is_symlink(bed.dir.file("jobs.tsv")));
  const auto rows = job_log_lines(bed.file("real.tsv"));
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kJobs + 1)) << bed.file("jobs.tsv");
  std::vector<std::vector<std::string>> attempts;
  for (const auto& row : rows) {
    if (row[0] == std::to_string(kDying))
      attempts.push_back(row);
    else
      EXPECT_EQ(row[7], "done");
  }
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0][6], "1");
  EXPECT_EQ(attempts[0][7], "lost");
  EXPECT_EQ(attempts[1][6], "2");
  EXPECT_EQ(attempts[1][7], "done");
  EXPECT_NE(attempts[0][2], attempts[1][2]) << "the second attempt went to another task";
}

// By default the lost worker is replaced: the last progress line counts
// five workers again, the summary the lost attempt.
TEST(JobLog, ReplacedWorkerKeepsTheCountOfWorkers) {
  constexpr int kJobs = 10;
  const TempDir marks("climark");
  Bed bed(lossy_dir(), {{"TORVO_DIE_T1", std::to_string(temperature(3))},
                        {"TORVO_DIE_MARK", marks.file("died")}});
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  write_population(bed.dir, kJobs);
  const RunResult r = bed.master({"--progress"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.err.find("\nmaster: 10/10 jobs done, 0 running, 5 workers on 1 host, 1 lost, "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\n  losses      1 lost, 0 timed out, 0 late\n"), std::string::npos)
      << r.err;
  // Six tasks ran on the host: the five and the one that took a place.
  const auto host_line = work_test::words(lines(r.err).back());
  ASSERT_EQ(host_line.size(), 5u) << r.err;
  EXPECT_EQ(host_line[1], "6") << r.err;
}

// A job log into a FIFO waits for its reader, and a termination signal ends
// that wait; with a reader the log goes through the FIFO.
TEST(JobLog, IntoAFifoWaitsForItsReaderAndASignalEndsTheWait) {
  Bed bed;
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  write_population(bed.dir, 6);
  ASSERT_EQ(::mkfifo(bed.dir.file("log.fifo").c_str(), 0600), 0);
  // Once the master waits for the FIFO's reader (in ppoll, between its
  // tries to open it); a master that missed the signal would wait for ever
  // and be killed at the end of run_program's 60 s.
  const auto [waiting, ready] = run_until(
      bed, {"--joblog", "log.fifo"},
      [&] {
        const auto masters =
            work_test::tasks_of(test_support::bin_dir() + "/master", bed.vm.tmp_dir());
        return masters.size() == 1 && work_test::system_call_of(masters.front()) == SYS_ppoll;
      },
      SIGTERM);
  ASSERT_TRUE(ready);
  EXPECT_EQ(waiting.exit_status, 128 + SIGTERM) << waiting.err;
  EXPECT_EQ(waiting.out, "");
  // With a reader.
  std::string through;
  std::thread reader(
      [&] { through = test_support::read_file(bed.dir.file("log.fifo")).value_or(""); });
  const RunResult r = bed.master({"--joblog", "log.fifo"});
  reader.join();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(through.starts_with(std::string(communicate::kJobLogHeader))) << through;
  EXPECT_EQ(job_log_lines(through).size(), 6u) << through;
}

}  // namespace
}  // namespace long_run
