// The progress line, end to end: rewritten in place on a pseudo-terminal
// (a narrow one too, and one whose output is stopped, which must not hold
// the queue), ended before the message of a stop, and as plain lines on a
// pipe only when asked for; none of it changes standard output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bed.h"

namespace long_run {
namespace {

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

struct ResumedCase {
  const char* what;
  std::size_t journalled;  // results the journal holds when the run starts
};

// The jobs done count the results taken from the journal: on a resumed run
// every progress line counts them, and the last one has every job done.
TEST(Progress, CountsTheResultsTakenFromTheJournal) {
  constexpr int kJobs = 12;
  const std::string expected = undisturbed(kJobs);
  const std::vector<ResumedCase> cases = {
      {"a fresh run", 0},
      {"a run resumed with 7 results journalled", 7},
      {"a run resumed with 11 results journalled", 11},
  };
  for (const ResumedCase& c : cases) {
    SCOPED_TRACE(c.what);
    Bed bed(logged_dir(), {{"TORVO_DELAY_MS", "100"}});
    ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
    write_population(bed.dir, kJobs);
    if (c.journalled > 0) {
      // A complete journal, cut to its first line and the first entries.
      ASSERT_EQ(bed.master({"--journal", "run.journal"}).exit_status, 0);
      const std::vector<std::string> entries = lines(bed.file("run.journal"));
      ASSERT_EQ(entries.size(), kJobs + 1u);
      std::string kept;
      for (std::size_t i = 0; i <= c.journalled; ++i) kept += entries[i] + "\n";
      test_support::write_file(bed.dir.file("run.journal"), kept);
    }
    const RunResult r = bed.master({"--journal", "run.journal", "--progress"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    std::vector<int> done;
    for (const std::string& line : lines(r.err)) {
      if (line.find(" jobs done, ") != std::string::npos) {
        done.push_back(std::stoi(line.substr(line.find(": ") + 2)));
        EXPECT_TRUE(line.starts_with("master: " + std::to_string(done.back()) + "/12 jobs done"))
            << line;
      }
    }
    ASSERT_FALSE(done.empty()) << r.err;
    // A line only once a job of this run has finished.
    EXPECT_GT(done.front(), static_cast<int>(c.journalled)) << r.err;
    EXPECT_EQ(done.back(), kJobs) << r.err;
  }
}

}  // namespace
}  // namespace long_run
