#include "driver/long_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "driver/driver.h"
#include "driver/job_log.h"
#include "driver/journal.h"
#include "driver/run_stop.h"
#include "driver/run_watch.h"

namespace driver {
namespace {

constexpr std::int32_t kTerminalTickMs = 100;  // redraws on a terminal: 10 a second
constexpr std::int32_t kSecondTickMs = 1000;   // plain progress lines, journal syncs

// What this run does besides the computation.
struct LongRun {
  ProgressMode progress = ProgressMode::none;
  bool summary = false;
  bool joblog = false;
  bool journal = false;
  bool complete = false;  // end_run() was reached
};

LongRun& long_run() {
  static LongRun r;
  return r;
}

// How the progress is shown: --progress and --no-progress decide, else a
// terminal on standard error.
ProgressMode progress_mode(const Options& options) {
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  if (!options.progress.value_or(terminal)) return ProgressMode::none;
  return terminal ? ProgressMode::terminal : ProgressMode::lines;
}

void on_job_started(std::int32_t job, std::int32_t member, TaskId tid, std::int32_t attempt) {
  watch_started(job, member, tid, attempt);
}

void on_job_ended(std::int32_t job, std::int32_t member, TaskId tid, std::int32_t attempt,
                  JobOutcome outcome) {
  const AttemptRecord record = watch_ended(job, member, tid, outcome);
  if (outcome == JobOutcome::done) journal_result(job);  // the result first
  log_attempt(job, member, tid, attempt, outcome, record);
}

void on_member_replaced(std::int32_t member, TaskId, TaskId new_tid,
                        const communicate::NameField& host) {
  watch_replaced(member, new_tid, host);
}

void on_tick() {
  watch_tick();
  journal_tick();
}

// At exit, or when a signal ends the master: a run that did not complete
// still gets its summary and keeps every result it journalled.
void at_exit() {
  const LongRun& r = long_run();
  if (r.journal && !r.complete) journal_sync();
  if (!r.complete) {
    end_progress_line();
    if (r.summary) write_summary(true);
  }
}

void at_signal(int) {
  at_exit();
}

// Where a file of the run is: its device and inode once it exists, and its
// absolute name, lexically normal, for one that does not exist yet.
struct Place {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::filesystem::path name;
};

Place place_of(const std::string& path) {
  Place p;
  struct stat st {};
  p.exists = ::stat(path.c_str(), &st) == 0;
  p.device = st.st_dev;
  p.inode = st.st_ino;
  std::error_code ec;
  p.name = std::filesystem::absolute(path, ec).lexically_normal();
  return p;
}

bool same(const Place& a, const Place& b) {
  if (a.exists && b.exists) return a.device == b.device && a.inode == b.inode;
  return !a.exists && !b.exists && a.name == b.name;
}

// True when `file` is the regular file open on descriptor `fd`.
bool open_on(const Place& file, int fd) {
  struct stat open {};
  return file.exists && ::fstat(fd, &open) == 0 && S_ISREG(open.st_mode) &&
         open.st_dev == file.device && open.st_ino == file.inode;
}

// Refuses a job log or journal that would write over a file the run reads
// or writes otherwise: the input files, fort.1, standard output or error,
// each other.
void refuse_shared_files(const Options& options) {
  const char* const others[] = {kDensityFile, kTemperatureFile, "fort.1"};
  Place other_places[3];
  for (std::size_t i = 0; i < 3; ++i) other_places[i] = place_of(others[i]);
  const std::pair<const std::optional<std::string>&, const char*> files[] = {
      {options.joblog, "--joblog"}, {options.journal, "--journal"}};
  Place places[2];
  for (std::size_t f = 0; f < 2; ++f) {
    const auto& [file, option] = files[f];
    if (!file) continue;
    places[f] = place_of(*file);
    for (std::size_t i = 0; i < 3; ++i) {
      if (same(places[f], other_places[i])) {
        refuse_run(std::string(option) + " " + *file + ": that is " + others[i]);
      }
    }
    if (open_on(places[f], STDOUT_FILENO) || open_on(places[f], STDERR_FILENO)) {
      refuse_run(std::string(option) + " " + *file +
                 ": that is where standard output or standard error goes");
    }
  }
  if (options.joblog && options.journal && same(places[0], places[1])) {
    refuse_run("--joblog and --journal name the same file " + *options.journal);
  }
}

}  // namespace

void begin_run(const Options& options) {
  if (options.directory && ::chdir(options.directory->c_str()) != 0) {
    refuse({"-C " + *options.directory + ": cannot change into it: " + std::strerror(errno)});
  }
  LongRun& r = long_run();
  r.progress = progress_mode(options);
  r.summary = options.summary || r.progress != ProgressMode::none;
  r.joblog = options.joblog.has_value();
  r.journal = options.journal.has_value();
  refuse_shared_files(options);
  if (r.journal) load_journal(options.journal->c_str());
  if (r.joblog) open_job_log(options.joblog->c_str(), r.journal && journal_holds_entries());
  if (r.summary || r.journal || r.progress != ProgressMode::none) {
    std::atexit(at_exit);
    communicate::on_signal_end(at_signal);
  }
  if (r.progress == ProgressMode::terminal) communicate::on_message(end_progress_line);
}

std::int32_t resume_jobs(std::int32_t jobs) {
  return long_run().journal ? resume_from_journal(jobs) : 0;
}

void watch_queue(const communicate::NameField& exec, std::int32_t jobs, std::int32_t from_journal) {
  const LongRun& r = long_run();
  if (!r.summary && !r.joblog && !r.journal) return;
  watch_begin(exec, jobs, from_journal, r.progress);
  communicate::QueueHooks& hooks = communicate::state().queue_hooks;
  hooks.job_started = on_job_started;
  hooks.job_ended = on_job_ended;
  hooks.member_replaced = on_member_replaced;
  std::int32_t tick_ms = 0;
  if (r.progress == ProgressMode::terminal) tick_ms = kTerminalTickMs;
  if (r.progress == ProgressMode::lines || r.journal) {
    tick_ms = tick_ms == 0 ? kSecondTickMs : std::min(tick_ms, kSecondTickMs);
  }
  if (tick_ms > 0) {
    hooks.tick = on_tick;
    hooks.tick_ms = tick_ms;
  }
}

void queue_done() {
  communicate::state().queue_hooks = {};
  watch_queue_done();
}

void end_run() {
  LongRun& r = long_run();
  close_job_log();
  r.complete = true;
  if (r.summary) write_summary(false);
}

}  // namespace driver
