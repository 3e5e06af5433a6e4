// The journal, end to end: a master killed with SIGKILL and started again
// computes only what the journal lacks and prints what an undisturbed run
// prints; a journal of other input, one that cannot be this run's and one
// that cannot take its first line are refused; a torn or damaged last
// entry is dropped.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bed.h"
#include "run/job_log.h"
#include "testing/small_fs.h"

namespace long_run {
namespace {

// Jobs of 300 ms: the run goes on for seconds after the kill's moment.
TEST(Journal, KilledMasterResumesWithoutComputingAJournalledJobAgain) {
  constexpr int kJobs = 40;
  const std::string expected = undisturbed(kJobs);
  Bed bed(logged_dir(), {{"TORVO_DELAY_MS", "300"}});
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  write_population(bed.dir, kJobs);

  // First run: killed with SIGKILL once a dozen results are journalled.
  const auto [first, journalled] = run_until(
      bed, {"--journal", "run.journal"},
      [&] { return journal_jobs(bed.file("run.journal")).size() >= 12; }, SIGKILL);
  ASSERT_TRUE(journalled);
  EXPECT_EQ(first.exit_status, 128 + SIGKILL);
  ASSERT_TRUE(bed.no_task_left("torvo"));
  const std::string journal = bed.file("run.journal");
  const std::vector<int> kept = journal_jobs(journal);
  ASSERT_LT(kept.size(), static_cast<std::size_t>(kJobs)) << "the run ended before the kill";
  const auto first_files = bed.torvo_files();

  // Second run: the same journal.
  const RunResult second = bed.master({"--journal", "run.journal", "--joblog", "jobs.tsv"});
  EXPECT_EQ(second.exit_status, 0) << second.err;
  EXPECT_EQ(second.out, expected);
  const auto second_files = bed.new_torvo_files(first_files);
  EXPECT_EQ(second_files.size(), static_cast<std::size_t>(kWorkers));
  std::vector<int> again = computed(second_files);
  std::sort(again.begin(), again.end());
  std::set<int> journalled_jobs(kept.begin(), kept.end());
  for (const int job : again) {
    EXPECT_EQ(journalled_jobs.count(job), 0u)
        << "job " << job << " was journalled and computed again";
  }
  std::set<int> all(journalled_jobs);
  all.insert(again.begin(), again.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kJobs));
  EXPECT_EQ(again.size() + journalled_jobs.size(), static_cast<std::size_t>(kJobs));
  EXPECT_EQ(job_log_lines(bed.file("jobs.tsv")).size(), again.size());
  // The journal now holds every job once.
  std::vector<int> now = journal_jobs(bed.file("run.journal"));
  std::sort(now.begin(), now.end());
  EXPECT_EQ(now.size(), static_cast<std::size_t>(kJobs));
  EXPECT_EQ(std::set<int>(now.begin(), now.end()).size(), static_cast<std::size_t>(kJobs));
}

// Started again with the same command line, the resumed run appends to the
// job log of the killed one: the log holds the attempts of both parts.
TEST(Journal, ResumedRunAppendsToTheJobLogOfTheKilledRun) {
  constexpr int kJobs = 24;
  const std::string expected = undisturbed(kJobs);
  Bed bed(logged_dir(), {{"TORVO_DELAY_MS", "300"}});
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  write_population(bed.dir, kJobs);
  const std::vector<std::string> args = {"--journal", "run.journal", "--joblog", "jobs.tsv"};

  const auto [first, journalled] = run_until(
      bed, args, [&] { return job_log_lines(bed.file("jobs.tsv")).size() >= 8; }, SIGKILL);
  ASSERT_TRUE(journalled);
  ASSERT_EQ(first.exit_status, 128 + SIGKILL);
  ASSERT_TRUE(bed.no_task_left("torvo"));
  const std::string first_log = bed.file("jobs.tsv");
  ASSERT_LT(journal_jobs(bed.file("run.journal")).size(), static_cast<std::size_t>(kJobs));
  // A line the kill cut short is dropped.
  test_support::write_file(bed.dir.file("jobs.tsv"), first_log + "17\t2\t2621");

  const RunResult second = bed.master(args);
  EXPECT_EQ(second.exit_status, 0) << second.err;
  EXPECT_EQ(second.out, expected);
  // The killed run could not write the lines of the jobs it had running:
  // the resumed one says so.
  EXPECT_NE(second.err.find("master: job log jobs.tsv: the run before ended without the lines of "
                            "the jobs it had running (a master killed outright cannot write "
                            "them); those jobs are computed again\n"),
            std::string::npos)
      << second.err;
  const std::string log = bed.file("jobs.tsv");
  EXPECT_TRUE(log.starts_with(first_log)) << log;
  EXPECT_EQ(log.find(std::string(communicate::kJobLogHeader), 1), std::string::npos) << log;
  std::map<int, int> done;
  for (const auto& row : job_log_lines(log)) {
    ASSERT_EQ(row.size(), 10u) << log;
    if (row[7] == "done") ++done[std::stoi(row[0])];
  }
  // Each job done once; one journalled just before the kill may lack its line.
  EXPECT_GE(done.size(), static_cast<std::size_t>(kJobs - 1)) << log;
  for (const auto& [job, times] : done) EXPECT_EQ(times, 1) << "job " << job << "\n" << log;

  // A resume refused (a journal of other input) leaves the job log alone.
  write_population(bed.dir, kJobs, 1.0);
  EXPECT_EQ(bed.master(args).exit_status, 2);
  EXPECT_EQ(bed.file("jobs.tsv"), log);
}

TEST(Journal, HoldingEveryJobStillStartsTheWorkersAndSendsNoJob) {
  constexpr int kJobs = 8;
  const std::string expected = undisturbed(kJobs);
  Bed bed;
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  write_population(bed.dir, kJobs);
  const RunResult first = bed.master({"--journal", "run.journal"});
  ASSERT_EQ(first.exit_status, 0) << first.err;
  EXPECT_EQ(first.out, expected);
  const std::string journal = bed.file("run.journal");
  const auto first_files = bed.torvo_files();

  const RunResult again = bed.master({"--journal", "run.journal", "--joblog", "jobs.tsv"});
  EXPECT_EQ(again.exit_status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.out, expected);
  EXPECT_EQ(bed.file("run.journal"), journal);
  EXPECT_EQ(bed.file("jobs.tsv"), std::string(communicate::kJobLogHeader));
  const auto started = bed.new_torvo_files(first_files);
  EXPECT_EQ(started.size(), static_cast<std::size_t>(kWorkers));
  EXPECT_TRUE(computed(started).empty());
  for (const auto& [name, text] : started) {
    EXPECT_NE(text.find(" jobs done=           0"), std::string::npos) << name << ":\n" << text;
  }
  // Its summary tells no job time where no job was done.
  const RunResult summary = bed.master({"--journal", "run.journal", "--summary"});
  EXPECT_EQ(summary.exit_status, 0) << summary.err;
  EXPECT_NE(summary.err.find("  jobs        8 of 8 done (8 from the journal)\n"), std::string::npos)
      << summary.err;
  EXPECT_NE(summary.err.find("        0           -              -\n"), std::string::npos)
      << summary.err;
}

TEST(Journal, OfOtherInputIsRefusedBeforeAnyWorkerStarts) {
  Bed bed;
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  write_population(bed.dir, 6);
  ASSERT_EQ(bed.master({"--journal", "run.journal"}).exit_status, 0);
  const std::string journal = bed.file("run.journal");
  const std::size_t workers = bed.torvo_files().size();

  // Other temperatures: every job's input differs; the first entry is named.
  write_population(bed.dir, 6, 1.0);
  const std::vector<int> jobs = journal_jobs(journal);
  const auto line_of_job_1 = std::find(jobs.begin(), jobs.end(), 1) - jobs.begin() + 2;
  const RunResult other = bed.master({"--journal", "run.journal"});
  EXPECT_EQ(other.exit_status, 2);
  EXPECT_EQ(other.err, "master: journal run.journal line " + std::to_string(line_of_job_1) +
                           ": the input of job 1" +
                           " is not the one the journal holds: the journal is of other input "
                           "files\n")
      << other.err;
  // Refused before anything is printed.
  EXPECT_EQ(other.out, "");
  // Fewer individuals: a journalled job that the population lacks.
  write_population(bed.dir, 3);
  const RunResult fewer = bed.master({"--journal", "run.journal"});
  EXPECT_EQ(fewer.exit_status, 2);
  EXPECT_NE(fewer.err.find(" is not one of the 3 jobs of this population: the journal is of "
                           "other input files\n"),
            std::string::npos)
      << fewer.err;
  // A file that is no journal is left alone.
  test_support::write_file(bed.dir.file("notes.txt"), "my notes\n");
  const RunResult not_journal = bed.master({"--journal", "notes.txt"});
  EXPECT_EQ(not_journal.exit_status, 2);
  EXPECT_EQ(not_journal.out, "");
  EXPECT_EQ(not_journal.err,
            "master: journal notes.txt: not a journal of this master (its first line is not "
            "\"popmaster journal 1\")\n");
  EXPECT_EQ(bed.file("notes.txt"), "my notes\n");
  EXPECT_EQ(bed.file("run.journal"), journal);
  EXPECT_EQ(bed.torvo_files().size(), workers) << "a refused run started workers";
}

TEST(Journal, TornLastEntryIsDroppedAndItsJobComputedAgain) {
  constexpr int kJobs = 8;
  const std::string expected = undisturbed(kJobs);
  Bed bed;
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  write_population(bed.dir, kJobs);
  ASSERT_EQ(bed.master({"--journal", "run.journal"}).exit_status, 0);
  const std::string whole = bed.file("run.journal");
  const auto entries = lines(whole);
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kJobs + 1));
  // Keep four entries and half of the fifth, as a killed master may leave it.
  std::string torn;
  for (std::size_t i = 0; i < 5; ++i) torn += entries[i] + "\n";
  torn += entries[5].substr(0, entries[5].size() / 2);
  test_support::write_file(bed.dir.file("run.journal"), torn);
  const int torn_job = std::stoi(entries[5]);

  const RunResult r = bed.master({"--journal", "run.journal", "--joblog", "jobs.tsv"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err,
            "master: journal run.journal line 6: the last entry is torn (the master was "
            "stopped while writing it); it is dropped and its job computed again\n");
  std::set<int> logged;
  for (const auto& row : job_log_lines(bed.file("jobs.tsv"))) logged.insert(std::stoi(row[0]));
  EXPECT_EQ(logged.size(), static_cast<std::size_t>(kJobs - 4));
  EXPECT_EQ(logged.count(torn_job), 1u);
  // The torn half is gone: every line of the journal is whole again.
  const auto now = lines(bed.file("run.journal"));
  EXPECT_EQ(now.size(), static_cast<std::size_t>(kJobs + 1));
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(now[i], entries[i]);
  // A whole last entry with one character changed is damaged, not torn:
  // dropped all the same, and said so.
  std::string changed = whole;
  changed[changed.size() - 30] ^= 1;
  test_support::write_file(bed.dir.file("run.journal"), changed);
  const RunResult dropped = bed.master({"--journal", "run.journal"});
  EXPECT_EQ(dropped.exit_status, 0) << dropped.err;
  EXPECT_EQ(dropped.out, expected);
  EXPECT_EQ(dropped.err, "master: journal run.journal line " + std::to_string(kJobs + 1) +
                             ": the last entry is damaged (it fails its check); it is dropped and "
                             "its job computed again\n");
  EXPECT_EQ(bed.file("run.journal"), whole.substr(0, whole.size() - entries.back().size() - 1) +
                                         lines(bed.file("run.journal")).back() + "\n");
  // A damaged entry that is not the last refuses the run.
  std::string damaged = whole;
  damaged[whole.find('\n', whole.find('\n') + 1) - 3] ^= 1;
  test_support::write_file(bed.dir.file("run.journal"), damaged);
  const RunResult refused = bed.master({"--journal", "run.journal"});
  EXPECT_EQ(refused.exit_status, 2);
  EXPECT_EQ(refused.err, "master: journal run.journal line 2: this line is not a journal entry\n");
  EXPECT_EQ(refused.out, "");
}

// What cannot be this run's journal is refused before it is read: a path
// that is no plain file (a device that never ends, a FIFO that would hold
// the open), a file larger than the journal of one population can be, a
// result of a second evaluation (a pool's journal).
TEST(Journal, ThatCannotBeThisRunsIsRefusedBeforeItIsRead) {
  Bed bed;
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  write_population(bed.dir, 4);
  ASSERT_EQ(::mkfifo(bed.dir.file("fifo").c_str(), 0600), 0);
  test_support::write_file(bed.dir.file("pool.journal"),
                           "popmaster journal 1\n2:1 0000000000000000 0 ffffffffffffffff\n");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/dev/zero", "master: journal /dev/zero: not a plain file, so not a journal\n"},
      {"fifo", "master: journal fifo: not a plain file, so not a journal\n"},
  };
  for (const auto& [journal, message] : cases) {
    SCOPED_TRACE(journal);
    const RunResult r = bed.master({"--journal", journal});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, message);
    EXPECT_EQ(r.out, "");
  }
  // Far more than one evaluation of 100 jobs can write (a file with a hole).
  {
    const std::string big = bed.dir.file("big.journal");
    test_support::write_file(big, "popmaster journal 1\n");
    ASSERT_EQ(::truncate(big.c_str(), 1L << 30), 0);
    const RunResult r = bed.master({"--journal", "big.journal"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err.find("more than a journal of this run can hold"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // An entry of a second evaluation, with a good check.
  std::string entry = "2:1 0000000000000000 0";
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : entry) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  char check[17];
  std::snprintf(check, sizeof check, "%016llx", static_cast<unsigned long long>(hash));
  test_support::write_file(bed.dir.file("pool.journal"),
                           "popmaster journal 1\n" + entry + " " + check + "\n");
  const RunResult pool = bed.master({"--journal", "pool.journal"});
  EXPECT_EQ(pool.exit_status, 2);
  EXPECT_EQ(pool.err,
            "master: journal pool.journal line 2: a result of evaluation 2, but this run makes 1: "
            "the journal is of another run\n");
  EXPECT_EQ(pool.out, "");
  EXPECT_TRUE(bed.torvo_files().empty());
}

// A new journal whose first line cannot be written (a full disk): the run
// is refused before it prints anything or starts a worker.
TEST(Journal, ThatCannotTakeItsFirstLineRefusesTheRunBeforeAnythingIsPrinted) {
  test_support::SmallFs disk;
  if (!disk.ok()) GTEST_SKIP() << disk.why_not();
  ASSERT_TRUE(disk.fill(0));
  Bed bed;
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  write_population(bed.dir, 4);
  const std::string journal = disk.file("run.journal");
  const RunResult r = bed.master({"--journal", journal});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, "master: cannot write the journal " + journal + ": No space left on device\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(std::filesystem::exists(bed.dir.file("fort.1")));
  EXPECT_TRUE(bed.torvo_files().empty());
}

TEST(Journal, NeverWrittenOrWithATornFirstLineStartsAnew) {
  constexpr int kJobs = 6;
  const std::string expected = undisturbed(kJobs);
  Bed bed;
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  write_population(bed.dir, kJobs);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(600, '\0'), ""},  // a crash before the first fsync
      {"popmaster jour",
       "master: journal run.journal line 1: the journal's first line is torn; the journal "
       "starts anew\n"},
  };
  for (const auto& [contents, warning] : cases) {
    test_support::write_file(bed.dir.file("run.journal"), contents);
    const RunResult r = bed.master({"--journal", "run.journal"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, warning);
    EXPECT_EQ(r.out, expected);
    const std::string journal = bed.file("run.journal");
    EXPECT_TRUE(journal.starts_with("popmaster journal 1\n")) << journal;
    EXPECT_EQ(journal_jobs(journal).size(), static_cast<std::size_t>(kJobs));
  }
}

}  // namespace
}  // namespace long_run
