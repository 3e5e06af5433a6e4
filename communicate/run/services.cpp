// The run services of a pool (run/services.h).
#include "run/services.h"

#include <algorithm>
#include <string>

#include "core/guard.h"
#include "platform/files.h"

namespace communicate {
namespace {

// tick_ms() takes the shortest of the intervals the active services need.
constexpr std::int32_t kTerminalTickMs = 100;  // redraws on a terminal: 10 a second
constexpr std::int32_t kSecondTickMs = 1000;   // plain progress lines, journal syncs
constexpr std::int32_t kStatusTickMs = 200;    // the status page's snapshot

}  // namespace

// Keeps the first failing status where problem() can give it, and turns the status into the bool
// that the engine's calls return.
bool RunServices::note(const Status& status) {
  if (status) return true;
  problem_ = status;
  return false;
}

// Every call resets the kill notice and the last problem, so a pool that is opened again starts
// clean.
Status RunServices::open(const AidsSettings& settings) {
  settings_ = settings;
  told_of_kill_ = false;
  problem_ = Status();
  if (settings.journal) {
    Status status = journal_.load(*settings.journal, settings.evaluations);
    // A journal that cannot take what is to come is refused now too.
    if (status) status = journal_.open_for_appending();
    if (!status) {
      journal_.close();
      return status;
    }
  }
  if (settings.job_log) {
    // A journal that already holds entries is a continued run, so the job log is continued rather
    // than started anew.
    Status status = job_log_.open(*settings.job_log, journal_.holds_entries());
    if (!status) {
      // Each failure closes what was opened before it, so a failed open leaves no file open.
      static_cast<void>(job_log_.close());
      journal_.close();
      return status;
    }
  }
  if (settings.status) {
    if (Status status = server_.open(*settings.status, board_); !status) {
      static_cast<void>(job_log_.close());
      journal_.close();
      return status;
    }
    // Evaluations are 0 when the run's count is not known.
    board_.open(settings.program, settings.evaluations.value_or(0));
    // Said before the workers start: the page can be opened at once.
    static_cast<void>(platform::write_all(STDERR_FILENO, "status page: " + server_.url() + "\n"));
  }
  // Set only once everything opened, so after a failed open every other call does nothing and
  // reports success.
  open_ = true;
  return {};
}

std::string RunServices::status_json() const {
  // Empty text when no status page was asked for.
  return server_.is_open() ? communicate::status_json(board_) : std::string();
}

void RunServices::start(std::span<const TaskId> tids, std::span<const VmHost> hosts) {
  if (!open_) return;
  watch_.open(tids, hosts, settings_.progress);
  board_.start(tids);
  // Publishes at once rather than waiting for the next tick, so the page shows the workers as soon
  // as they start.
  board_.tick(watch_, true);
}

Status RunServices::check(std::int32_t evaluation, std::int32_t jobs,
                          std::span<const double> inputs, std::int32_t k) {
  if (!open_) return {};
  return journal_.check(evaluation, jobs, inputs, k);
}

Status RunServices::begin_evaluation(std::int32_t evaluation, std::int32_t jobs,
                                     std::span<const double> inputs, std::int32_t k,
                                     JournalPlaces& places, std::int32_t& taken) {
  // Set before the open check, so a caller gets 0 taken from the journal even with the services
  // closed.
  taken = 0;
  if (!open_) return {};
  if (Status status = journal_.resume(evaluation, jobs, inputs, k, places, taken); !status) {
    return status;
  }
  // An evaluation begun while a batch is still open is added to it, so the progress counts stay in
  // one batch.
  if (watch_.in_batch()) {
    watch_.add(evaluation, jobs, taken);
  } else {
    watch_.begin(evaluation, jobs, taken);
  }
  board_.begun(evaluation, jobs);
  // A killed master writes no line for the attempts it had running: said
  // once, where the run it continues stopped.
  if (job_log_.is_open() && job_log_.continued() && !told_of_kill_ && taken < jobs &&
      (taken > 0 || job_log_.had(evaluation)) && !job_log_.had_interrupted(evaluation)) {
    told_of_kill_ = true;
    say("job log " + job_log_.path() +
        ": the run before ended without the lines of the jobs it had running" +
        (evaluation > 1 ? " in evaluation " + std::to_string(evaluation) : std::string()) +
        " (a master killed outright cannot write them); those jobs are computed again");
  }
  return {};
}

Status RunServices::take_submitted(std::int64_t id, std::span<const double> input,
                                   std::vector<double>& values, bool& found) {
  // Cleared first, so a closed pool never reports a result as found.
  found = false;
  if (!open_) return {};
  return journal_.take_submitted(id, input, values, found);
}

void RunServices::submitted(std::int64_t jobs, std::int64_t from_journal) {
  if (!open_) return;
  if (watch_.in_batch()) {
    // Submitted jobs are counted under evaluation 0.
    watch_.add(0, jobs, from_journal);
  } else {
    watch_.begin(0, jobs, from_journal);
  }
  board_.begun(0, jobs);
}

void RunServices::cancelled(std::int64_t jobs) {
  if (open_) watch_.drop(jobs);
}

void RunServices::batch_done() {
  if (!open_) return;
  watch_.batch_done();
  board_.batch_done();
  board_.tick(watch_, true);
}

// Ends every attempt running now as interrupted, in the job log too (a
// line that cannot be written is given up: the run is ending).
void RunServices::end_running_attempts() {
  // running_ is a member so its storage is reused at each call; the watch fills it with the
  // attempts now running.
  watch_.running(running_);
  for (const RunningAttempt& r : running_) {
    // The watch ends the attempt first, and its record then goes into the job log line.
    const AttemptRecord record =
        watch_.ended(r.evaluation, r.job, r.member, JobOutcome::interrupted);
    static_cast<void>(job_log_.attempt(r.evaluation, r.job, r.member, r.tid, r.attempt,
                                       JobOutcome::interrupted, record));
  }
  board_.stopped(false);
  board_.tick(watch_, true);
}

void RunServices::stopped() {
  if (!open_) return;
  end_running_attempts();
}

Status RunServices::close(bool interrupted) {
  if (!open_) return {};
  // Cleared first, so calls made while closing, or after it, do nothing.
  open_ = false;
  if (interrupted) end_running_attempts();
  if (!interrupted) board_.stopped(true);
  board_.tick(watch_, true);
  // The page's server ends with the run: its connections shut, its
  // threads joined.
  server_.close();
  // The board is closed after its server, which reads it from its own threads.
  board_.close();
  // The open progress line is ended before the summary, so the summary starts on a line of its
  // own.
  watch_.end_line();
  if (settings_.summary) watch_.write_summary(interrupted);
  watch_.close();
  Status status = job_log_.close();
  // Only an interrupted run is forced to disk here; the job log's close status is what gets
  // returned.
  if (interrupted) journal_.sync();
  journal_.close();
  return status;
}

void RunServices::started(const JobKey& key, std::int32_t member, TaskId tid,
                          std::int32_t attempt) {
  if (!open_) return;
  watch_.started(key.evaluation, key.job, member, tid, attempt);
  board_.started(member, tid, key.evaluation, key.job);
}

bool RunServices::ended(const JobKey& key, std::int32_t member, TaskId tid, std::int32_t attempt,
                        JobOutcome outcome, std::span<const double> input,
                        std::span<const double> values) {
  if (!open_) return true;
  const AttemptRecord record = watch_.ended(key.evaluation, key.job, member, outcome);
  // The board and the watch learn of every attempt's end, even when a file write below fails.
  board_.ended(member, key.evaluation, key.job, outcome, record.start_unix, record.host);
  // The result first: a job log line never tells of a result the journal lacks.
  if (outcome == JobOutcome::done &&
      !note(journal_.result(key.evaluation, key.job, input, values))) {
    return false;
  }
  return note(job_log_.attempt(key.evaluation, key.job, member, tid, attempt, outcome, record));
}

void RunServices::replaced(std::int32_t member, TaskId tid, const NameField& host) {
  if (!open_) return;
  watch_.replaced(member, tid, host);
  // The board takes the host name without its padding.
  board_.replaced(member, tid, host.trimmed());
}

bool RunServices::tick() {
  if (!open_) return true;
  watch_.tick();
  board_.tick(watch_);
  // The journal's periodic work is the only step that can fail here; a failure goes to problem().
  return note(journal_.tick());
}

std::int32_t RunServices::tick_ms() const {
  if (!open_) return 0;
  std::int32_t tick_ms = 0;
  if (settings_.progress == ProgressMode::terminal) tick_ms = kTerminalTickMs;
  if (settings_.progress == ProgressMode::lines || settings_.journal) {
    // Example: terminal progress with a journal gives min(100, 1000) = 100; plain lines with a
    // status page give 1000 and then min(1000, 200) = 200.
    tick_ms = tick_ms == 0 ? kSecondTickMs : std::min(tick_ms, kSecondTickMs);
  }
  if (server_.is_open()) tick_ms = tick_ms == 0 ? kStatusTickMs : std::min(tick_ms, kStatusTickMs);
  return tick_ms;
}

void RunServices::interrupted() {
  if (!open_) return;
  // Runs before open_ is cleared; end_running_attempts() does not check open_ itself.
  end_running_attempts();
  open_ = false;
  // Unlike close(), the job log and the watch are not closed here, and the journal is only synced
  // when one was asked for.
  if (settings_.journal) journal_.sync();
  server_.close();
  board_.close();
  watch_.end_line();
  if (settings_.summary) watch_.write_summary(true);
}

}  // namespace communicate
