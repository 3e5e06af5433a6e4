// The master's aids for long runs, run end to end on a private virtual
// machine with real workers: the job log (one line per attempt, a lost
// worker's attempt and the job's second one), the progress line on a
// pseudo-terminal and as plain lines on a pipe, the run summary, and the
// journal (a master killed with SIGKILL and started again computes only
// what the journal lacks and prints what an undisturbed run prints; a
// journal of other input is refused; a torn last entry is dropped; a file
// that cannot be written stops the run). None of them changes standard
// output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/job_log.h"
#include "support/work_support.h"
#include "testing/small_fs.h"

namespace {

using test_support::RunResult;
using test_support::TempDir;
using work_test::Env;
using work_test::lines;

constexpr int kWorkers = 5;

double temperature(int i) {
  return 200.0 + 50.0 * i;
}
double density(int i) {
  return 0.25 * i + 0.5;
}

// seq_d.in and seq_t.in of `n` individuals (at most 100), with `shift`
// added to the temperature table. Individual p's zone 1 has temperature
// entry (p-1)%10+1 and density entry (p-1)/10+1, so its first two values
// name it.
void write_population(const TempDir& dir, int n, double shift = 0.0) {
  std::string d = "10\n";
  std::string t = "10\n";
  for (int i = 1; i <= 10; ++i) {
    d += std::to_string(density(i)) + " ";
    t += std::to_string(temperature(i) + shift) + " ";
  }
  d += "\n";
  t += "\n";
  for (int p = 1; p <= n; ++p) {
    d += std::to_string((p - 1) / 10 + 1);
    t += std::to_string((p - 1) % 10 + 1);
    for (int z = 2; z <= 10; ++z) {
      d += " " + std::to_string((p * 3 + z) % 10 + 1);
      t += " " + std::to_string((p + z * 7) % 10 + 1);
    }
    d += "\n";
    t += "\n";
  }
  test_support::write_file(dir.file("seq_d.in"), d);
  test_support::write_file(dir.file("seq_t.in"), t);
}

// The individual whose first two values are `t1` and `d1`, 0 when none.
int individual_of(double t1, double d1) {
  for (int p = 1; p <= 100; ++p) {
    if (std::abs(temperature((p - 1) % 10 + 1) - t1) < 1e-6 &&
        std::abs(density((p - 1) / 10 + 1) - d1) < 1e-9) {
      return p;
    }
  }
  return 0;
}

std::string logged_dir() {
  return test_support::bin_dir() + "/logged";
}
std::string lossy_dir() {
  return test_support::bin_dir() + "/lossy";
}

// A run directory on its own virtual machine, whose torvo comes from `ep_dir`
// and whose tasks see `env` and write into out/ (TORVO_OUT).
struct Bed : work_test::WorkerBed {
  Bed(const std::string& ep_dir = logged_dir(), Env extra = {})
      : WorkerBed("clilong", std::move(extra), {}, ep_dir, "TORVO_OUT") {}

  std::vector<std::string> argv(const std::vector<std::string>& args) const {
    std::vector<std::string> a = {test_support::bin_dir() + "/master"};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }

  RunResult master(const std::vector<std::string>& args) const {
    return test_support::run_program(argv(args), dir.path(), {}, std::chrono::seconds(60));
  }

  std::map<std::string, std::string> torvo_files() const {
    return work_test::task_files(out, "torvo_std");
  }
  // The task output files of the five workers of a run, not among
  // `before`, once each has its last record (a worker writes it as it ends,
  // after its master).
  std::map<std::string, std::string> new_torvo_files(
      const std::map<std::string, std::string>& before) const {
    std::map<std::string, std::string> files;
    work_test::wait_for([&] {
      files.clear();
      for (const auto& [name, text] : torvo_files()) {
        if (before.count(name) == 0 && text.find(" jobs done=") != std::string::npos) {
          files[name] = text;
        }
      }
      return files.size() == static_cast<std::size_t>(kWorkers);
    });
    return files;
  }
  std::string file(const std::string& name) const {
    return test_support::read_file(dir.file(name)).value_or("");
  }
};

// The individuals the logged torvo tasks of `files` computed ("job T1="
// records), in the files' order, each as often as it was computed.
std::vector<int> computed(const std::map<std::string, std::string>& files) {
  std::vector<int> jobs;
  for (const auto& [name, text] : files) {
    for (const std::string& line : lines(text)) {
      const auto w = work_test::words(line);
      if (w.size() == 5 && w[0] == "job" && w[1] == "T1=" && w[3] == "rho1=") {
        jobs.push_back(individual_of(std::stod(w[2]), std::stod(w[4])));
      }
    }
  }
  return jobs;
}

// The fields of each line of a job log after its header.
std::vector<std::vector<std::string>> job_log_lines(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  const auto all = lines(text);
  for (std::size_t i = 1; i < all.size(); ++i) {
    std::vector<std::string> fields;
    std::istringstream in(all[i]);
    for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
    rows.push_back(fields);
  }
  return rows;
}

// The job numbers of the entries of a journal, in order.
std::vector<int> journal_jobs(const std::string& text) {
  std::vector<int> jobs;
  const auto all = lines(text);
  for (std::size_t i = 1; i < all.size(); ++i) jobs.push_back(std::stoi(all[i]));
  return jobs;
}

// Standard output of an undisturbed default run of `n` individuals.
std::string undisturbed(int n) {
  Bed bed(test_support::bin_dir());
  if (!bed.vm.ok()) return "no virtual machine: " + bed.vm.error();
  write_population(bed.dir, n);
  const RunResult r = bed.master({});
  return r.exit_status == 0 ? r.out : "undisturbed run failed: " + r.err;
}

// Runs the master of `bed` with `args` until `ready` holds (at most 20 s),
// then sends it `signal`; returns the run and whether `ready` held.
std::pair<RunResult, bool> run_until(const Bed& bed, const std::vector<std::string>& args,
                                     const std::function<bool()>& ready, int signal) {
  RunResult run;
  std::thread master([&] { run = bed.master(args); });
  const bool held = work_test::wait_for(ready, std::chrono::seconds(20));
  for (long pid : work_test::tasks_of(test_support::bin_dir() + "/master", bed.vm.tmp_dir())) {
    ::kill(static_cast<pid_t>(pid), signal);
  }
  master.join();
  return {run, held};
}

// ---- Job log ----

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

// ---- Progress and summary ----

// Runs the master of `bed` with `args`, its standard error on a
// pseudo-terminal and its standard output into a file; returns what the
// terminal showed and the exit status.
// With `stopped`, the terminal's output is stopped (as by Ctrl-S) when the
// master starts, and started again once `stopped` has returned.
std::pair<std::string, int> run_on_terminal(const Bed& bed, const std::vector<std::string>& args,
                                            const std::string& stdout_file,
                                            unsigned short columns = 0,
                                            const std::function<void()>& stopped = {}) {
  int controller = -1;
  int terminal = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;  // 0: the terminal does not say
  if (::openpty(&controller, &terminal, nullptr, nullptr, &size) != 0)
    return {"openpty failed", -1};
  const std::vector<std::string> argv = bed.argv(args);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(controller);
    if (::chdir(bed.dir.path().c_str()) != 0) ::_exit(126);
    const int out = ::open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(terminal, STDERR_FILENO);
    if (stopped && ::tcflow(STDERR_FILENO, TCOOFF) != 0) ::_exit(126);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  if (stopped) {
    stopped();
    ::tcflow(terminal, TCOON);
  }
  ::close(terminal);
  std::string shown;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(controller, buffer, sizeof buffer);
    if (n > 0) {
      shown.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the last holder of the terminal ended
    }
  }
  ::close(controller);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {shown, test_support::exit_status_of(status)};
}

TEST(Progress, RewritesOneLineOnATerminalAndLeavesStandardOutputAlone) {
  constexpr int kJobs = 12;
  const std::string expected = undisturbed(kJobs);
  Bed bed(logged_dir(), {{"TORVO_DELAY_MS", "300"}});
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  write_population(bed.dir, kJobs);
  const auto start = std::chrono::steady_clock::now();
  const auto [shown, status] = run_on_terminal(bed, {}, bed.dir.file("stdout"));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(status, 0) << shown;
  EXPECT_EQ(bed.file("stdout"), expected);
  // Redrawn in place: at least one rewrite before the last full line.
  EXPECT_NE(shown.find("\rmaster: "), std::string::npos) << shown;
  EXPECT_NE(shown.find("\x1b[K"), std::string::npos) << shown;
  EXPECT_NE(shown.find("time left unknown"), std::string::npos) << shown;
  EXPECT_NE(shown.find(", about 0:00:0"), std::string::npos) << shown;  // an estimate
  const std::size_t last =
      shown.find("master: 12/12 jobs done, 0 running, 5 workers on 1 host, 0 lost");
  ASSERT_NE(last, std::string::npos) << shown;
  const std::size_t summary = shown.find("master: run summary\r\n");
  ASSERT_NE(summary, std::string::npos) << shown;
  EXPECT_LT(last, summary);
  EXPECT_NE(shown.find("jobs        12 of 12 done"), std::string::npos) << shown;
  // At most 10 redraws a second.
  std::size_t redraws = 0;
  for (std::size_t at = shown.find("\rmaster: "); at != std::string::npos;
       at = shown.find("\rmaster: ", at + 1)) {
    ++redraws;
  }
  EXPECT_GE(redraws, 2u) << shown;
  EXPECT_LE(static_cast<double>(redraws), 10.0 * seconds + 2.0) << shown;
}

// A line that reaches a terminal's last column wraps, and "\r" then goes back
// to its last row only: every redraw would leave a row behind. On a narrow
// terminal each redraw fits in one row, with the estimate where 80 columns
// hold it.
TEST(Progress, FitsInOneRowOfANarrowTerminal) {
  constexpr int kJobs = 12;
  const std::string expected = undisturbed(kJobs);
  Bed bed(logged_dir(), {{"TORVO_DELAY_MS", "300"}});
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  write_population(bed.dir, kJobs);
  // The narrow form puts the jobs done and the time left first, so that a
  // cut keeps them.
  for (const auto& [columns, estimate] : {std::pair<unsigned short, bool>{80, true}, {40, true}}) {
    SCOPED_TRACE(columns);
    const auto [shown, status] = run_on_terminal(bed, {}, bed.dir.file("stdout"), columns);
    EXPECT_EQ(status, 0) << shown;
    EXPECT_EQ(bed.file("stdout"), expected);
    std::size_t redraws = 0;
    bool estimated = false;
    for (std::size_t at = shown.find("\rmaster: "); at != std::string::npos;
         at = shown.find("\rmaster: ", at + 1)) {
      const std::size_t end = shown.find("\x1b[K", at);
      ASSERT_NE(end, std::string::npos) << shown;
      const std::string text = shown.substr(at + 1, end - at - 1);
      EXPECT_LE(text.size(), columns - 1u) << text;
      // Not "time left unknown".
      estimated = estimated || (text.find(" left") != std::string::npos &&
                                text.find("unknown") == std::string::npos);
      ++redraws;
    }
    EXPECT_GE(redraws, 2u) << shown;
    EXPECT_EQ(estimated, estimate) << shown;
    EXPECT_NE(shown.find("master: run summary\r\n"), std::string::npos) << shown;
  }
}

// The library's message of a stop after an error begins a line of its own,
// not at the end of the open progress line.
TEST(Progress, LineIsEndedBeforeTheMessageOfAStop) {
  // Individual 3 takes every worker it is given down with it.
  Bed bed(lossy_dir(),
          {{"TORVO_DIE_T1", std::to_string(temperature(3))}, {"TORVO_DELAY_MS", "200"}});
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  write_population(bed.dir, 10);
  const auto [shown, status] = run_on_terminal(bed, {}, bed.dir.file("stdout"));
  EXPECT_EQ(status, 1) << shown;
  ASSERT_NE(shown.find("\rmaster: "), std::string::npos) << shown;  // a line was open
  const std::size_t stopped = shown.find("master: stopped after an error");
  ASSERT_NE(stopped, std::string::npos) << shown;
  EXPECT_EQ(shown.substr(stopped - 2, 2), "\r\n") << shown;
  EXPECT_NE(shown.find("master: run summary (interrupted)\r\n"), std::string::npos) << shown;
}

// A terminal whose output is stopped does not hold the queue: the redraws
// it cannot take are left out and every result comes in meanwhile.
TEST(Progress, StoppedTerminalDoesNotHoldTheQueue) {
  constexpr int kJobs = 12;
  const std::string expected = undisturbed(kJobs);
  Bed bed(logged_dir(), {{"TORVO_DELAY_MS", "200"}});
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  write_population(bed.dir, kJobs);
  bool journalled = false;
  const auto [shown, status] =
      run_on_terminal(bed, {"--journal", "run.journal"}, bed.dir.file("stdout"), 0, [&] {
        journalled = work_test::wait_for(
            [&] { return journal_jobs(bed.file("run.journal")).size() == kJobs; },
            std::chrono::seconds(20));
      });
  EXPECT_TRUE(journalled) << "the queue waited for the stopped terminal";
  EXPECT_EQ(status, 0) << shown;
  EXPECT_EQ(bed.file("stdout"), expected);
  EXPECT_NE(shown.find("master: 12/12 jobs done, 0 running"), std::string::npos) << shown;
}

TEST(Progress, PlainLinesOnAPipeOnlyWhenAsked) {
  constexpr int kJobs = 15;
  const std::string expected = undisturbed(kJobs);
  // Jobs longer than a second: the master wakes up before the first has finished.
  Bed bed(logged_dir(), {{"TORVO_DELAY_MS", "1100"}});
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  write_population(bed.dir, kJobs);

  const RunResult quiet = bed.master({});
  EXPECT_EQ(quiet.exit_status, 0);
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.out, expected);

  const auto start = std::chrono::steady_clock::now();
  const RunResult r = bed.master({"--progress"});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  std::vector<std::string> progress;
  for (const std::string& line : lines(r.err)) {
    if (line.find(" jobs done, ") != std::string::npos) progress.push_back(line);
  }
  ASSERT_GE(progress.size(), 2u) << r.err;
  EXPECT_LE(progress.size(), static_cast<std::size_t>(seconds) + 2) << r.err;
  // A line only when a job has finished since the one before.
  int shown_done = 0;
  for (const std::string& line : progress) {
    const int done = std::stoi(line.substr(line.find(": ") + 2));
    EXPECT_GT(done, shown_done) << r.err;
    shown_done = done;
  }
  EXPECT_TRUE(progress.back().starts_with("master: 15/15 jobs done, 0 running")) << r.err;
  EXPECT_NE(r.err.find("\nmaster: run summary\n"), std::string::npos) << r.err;

  const RunResult summary = bed.master({"--no-progress", "--summary"});
  EXPECT_EQ(summary.exit_status, 0);
  EXPECT_EQ(summary.out, expected);
  EXPECT_TRUE(summary.err.starts_with("master: run summary\n")) << summary.err;
  EXPECT_NE(summary.err.find("\n  jobs        15 of 15 done\n  attempts    15\n"),
            std::string::npos)
      << summary.err;
  EXPECT_EQ(summary.err.find(" jobs done, "), std::string::npos) << summary.err;
}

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

TEST(Summary, IsMarkedInterruptedWhenASignalEndsTheRun) {
  constexpr int kJobs = 30;
  const std::string expected = undisturbed(kJobs);
  Bed bed(logged_dir(), {{"TORVO_DELAY_MS", "100"}});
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

// ---- Journal ----

TEST(Journal, KilledMasterResumesWithoutComputingAJournalledJobAgain) {
  constexpr int kJobs = 40;
  const std::string expected = undisturbed(kJobs);
  Bed bed(logged_dir(), {{"TORVO_DELAY_MS", "100"}});
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  write_population(bed.dir, kJobs);

  // First run: killed with SIGKILL once a dozen results are journalled.
  const auto [first, journalled] =
      run_until(bed, {"--journal", "run.journal"},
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
  Bed bed(logged_dir(), {{"TORVO_DELAY_MS", "100"}});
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

// A job log into a FIFO waits for its reader, and a termination signal ends
// that wait; with a reader the log goes through the FIFO.
TEST(JobLog, IntoAFifoWaitsForItsReaderAndASignalEndsTheWait) {
  Bed bed;
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  write_population(bed.dir, 6);
  ASSERT_EQ(::mkfifo(bed.dir.file("log.fifo").c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  const auto [waiting, ready] = run_until(
      bed, {"--joblog", "log.fifo"},
      [&] {
        return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(500) &&
               !work_test::tasks_of(test_support::bin_dir() + "/master", bed.vm.tmp_dir()).empty();
      },
      SIGTERM);
  ASSERT_TRUE(ready);
  EXPECT_EQ(waiting.exit_status, 128 + SIGTERM) << waiting.err;
  EXPECT_EQ(waiting.out, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // With a reader.
  std::string through;
  std::thread reader([&] { through = test_support::read_file(bed.dir.file("log.fifo")).value_or(""); });
  const RunResult r = bed.master({"--joblog", "log.fifo"});
  reader.join();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(through.starts_with(std::string(communicate::kJobLogHeader))) << through;
  EXPECT_EQ(job_log_lines(through).size(), 6u) << through;
}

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

// ---- The timeline picture ----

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
    std::snprintf(line, sizeof line, "%d\t%d\t%d\thost\t%.3f\t%.3f\t1\t%s\t1\t%d\n", job,
                  member, 262145 + member + 100 * run, start, 1.0, outcome, run);
    log += line;
  }
  test_support::write_file(dir.file("resumed.tsv"), log);
  const std::string script = std::string(CLI_SCRIPTS_DIR) + "/timeline.py";
  const RunResult r = test_support::run_program(
      {"/usr/bin/python3", script, "resumed.tsv", "-o", "resumed.png", "--list", "--width", "12",
       "--height", "5"},
      dir.path(), {}, std::chrono::seconds(120));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(png_size(test_support::read_file(dir.file("resumed.png")).value_or(std::string(32, '\0'))),
            std::make_pair(1200u, 500u));
  const auto bars = job_log_lines(r.out);
  ASSERT_EQ(bars.size(), 120u);
  // A second's bar on a run of 24 s holds any of these numbers.
  for (const auto& bar : bars) EXPECT_EQ(bar[8], "yes") << "job " << bar[3];
  // The times listed are the job log's own; only the picture leaves the hour out.
  EXPECT_EQ(bars[60][5], "4612.000");

  const RunResult svg = test_support::run_program(
      {"/usr/bin/python3", script, "resumed.tsv", "-o", "resumed.svg"}, dir.path(), {},
      std::chrono::seconds(120));
  ASSERT_EQ(svg.exit_status, 0) << svg.err;
  const std::string picture = test_support::read_file(dir.file("resumed.svg")).value_or("");
  EXPECT_NE(picture.find("resumed 1 time, 1:00:00 down left out of the picture"), std::string::npos);
  EXPECT_NE(picture.find("24.0 s running"), std::string::npos);
  EXPECT_NE(picture.find("5 interrupted"), std::string::npos);

  // An earlier master's job log: eight columns, one part.
  test_support::write_file(dir.file("old.tsv"),
                           "Seq\tMember\tTid\tHost\tStarttime\tJobRuntime\tAttempt\tOutcome\n"
                           "1\t0\t262145\talpha\t1000.000\t2.000\t1\tdone\n");
  const RunResult old = test_support::run_program(
      {"/usr/bin/python3", script, "old.tsv", "-o", "old.png", "--list"}, dir.path(), {},
      std::chrono::seconds(120));
  EXPECT_EQ(old.exit_status, 0) << old.err;
  EXPECT_EQ(job_log_lines(old.out).size(), 1u) << old.out;

  const RunResult wide = test_support::run_program(
      {"/usr/bin/python3", script, "old.tsv", "--width", "0.5"}, dir.path(), {},
      std::chrono::seconds(120));
  EXPECT_EQ(wide.exit_status, 2);
  EXPECT_EQ(wide.err, "timeline.py: --width 0.5: a size of 1 to 200 inches\n");
}

// ---- Files that cannot be written ----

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
