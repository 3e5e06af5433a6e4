// The run aids of a pool (internal/run_aids.h).
#include "internal/run_aids.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

#include "internal/guard.h"
#include "internal/job_log.h"
#include "internal/journal.h"

namespace communicate {
namespace {

constexpr std::int32_t kTerminalTickMs = 100;  // redraws on a terminal: 10 a second
constexpr std::int32_t kSecondTickMs = 1000;   // plain progress lines, journal syncs

struct Aids {
  bool open = false;
  AidsSettings settings;
  std::int32_t evaluation = 0;       // the evaluation running, 0 outside one
  std::int32_t last_evaluation = 0;  // the evaluation that ran last
  bool told_of_kill = false;         // the missing lines of a killed run were told
  std::string problem;               // why the last call failed
};

Aids& aids() {
  static Aids a;
  return a;
}

// At the end of the process: a run whose aids are still open did not
// complete.
void at_exit() {
  if (aids().open) aids_interrupted();
}

bool note(const PoolStatus& status) {
  if (status) return true;
  aids().problem = status.message;
  return false;
}

}  // namespace

PoolStatus aids_open(const AidsSettings& settings) {
  static const bool exit_handler = std::atexit(at_exit) == 0;
  static_cast<void>(exit_handler);
  Aids& a = aids();
  a = Aids{};
  a.settings = settings;
  if (settings.journal) {
    PoolStatus status = journal_load(*settings.journal, settings.evaluations);
    if (!status) {
      journal_close();
      return status;
    }
  }
  if (settings.job_log) {
    PoolStatus status =
        job_log_open(*settings.job_log, settings.journal.has_value() && journal_holds_entries());
    if (!status) {
      static_cast<void>(job_log_close());
      journal_close();
      return status;
    }
  }
  a.open = true;
  return {};
}

void aids_start(const procinfo& group) {
  if (aids().open) watch_open(group, aids().settings.progress);
}

PoolStatus aids_check(std::int32_t evaluation, std::int32_t jobs) {
  if (!aids().open || !aids().settings.journal) return {};
  return journal_check(evaluation, jobs);
}

PoolStatus aids_begin(std::int32_t evaluation, std::int32_t jobs, std::int32_t& taken) {
  Aids& a = aids();
  taken = 0;
  if (!a.open) return {};
  if (a.settings.journal) {
    PoolStatus status = journal_resume(evaluation, jobs, taken);
    if (!status) return status;
  }
  a.evaluation = evaluation;
  a.last_evaluation = evaluation;
  watch_begin(evaluation, jobs, taken);
  // A killed master writes no line for the attempts it had running: said
  // once, where the run it continues stopped.
  if (a.settings.job_log && job_log_continued() && !a.told_of_kill && taken < jobs &&
      (taken > 0 || job_log_had(evaluation)) && !job_log_had_interrupted(evaluation)) {
    a.told_of_kill = true;
    say("job log " + job_log_path() +
        ": the run before ended without the lines of the jobs it had running" +
        (evaluation > 1 ? " in evaluation " + std::to_string(evaluation) : std::string()) +
        " (a master killed outright cannot write them); those jobs are computed again");
  }
  return {};
}

// Ends every attempt running now as interrupted, in the job log too (a
// line that cannot be written is given up: the run is ending).
void end_running_attempts() {
  const Aids& a = aids();
  std::array<RunningAttempt, kMaxTids> running;
  const std::int32_t n = watch_running(running.data(), kMaxTids);
  for (std::int32_t i = 0; i < n; ++i) {
    const RunningAttempt& r = running[static_cast<std::size_t>(i)];
    const AttemptRecord record = watch_ended(r.job, r.member, JobOutcome::interrupted);
    static_cast<void>(job_log_attempt(a.last_evaluation, r.job, r.member, r.tid, r.attempt,
                                      JobOutcome::interrupted, record));
  }
}

void aids_evaluation_done() {
  Aids& a = aids();
  if (!a.open || a.evaluation == 0) return;
  a.evaluation = 0;
  watch_evaluation_done();
}

void aids_evaluation_stopped() {
  Aids& a = aids();
  if (!a.open || a.evaluation == 0) return;
  end_running_attempts();
  aids_evaluation_done();
}

PoolStatus aids_close(bool interrupted) {
  Aids& a = aids();
  if (!a.open) return {};
  a.open = false;
  a.evaluation = 0;
  end_progress_line();
  if (a.settings.summary) write_summary(interrupted);
  watch_close();
  PoolStatus status = job_log_close();
  if (interrupted) journal_sync();
  journal_close();
  return status;
}

void aids_job_started(std::int32_t job, std::int32_t member, TaskId tid, std::int32_t attempt) {
  if (aids().evaluation != 0) watch_started(job, member, tid, attempt);
}

bool aids_job_ended(std::int32_t job, std::int32_t member, TaskId tid, std::int32_t attempt,
                    JobOutcome outcome) {
  const Aids& a = aids();
  if (a.evaluation == 0) return true;
  const AttemptRecord record = watch_ended(job, member, outcome);
  // The result first: a job log line never tells of a result the journal lacks.
  if (outcome == JobOutcome::done && !note(journal_result(a.evaluation, job))) return false;
  return note(job_log_attempt(a.evaluation, job, member, tid, attempt, outcome, record));
}

void aids_member_replaced(std::int32_t member, TaskId new_tid, const NameField& host) {
  if (aids().evaluation != 0) watch_replaced(member, new_tid, host);
}

bool aids_tick() {
  if (aids().evaluation == 0) return true;
  watch_tick();
  return note(journal_tick());
}

std::int32_t aids_tick_ms() {
  const Aids& a = aids();
  if (a.evaluation == 0) return 0;
  std::int32_t tick_ms = 0;
  if (a.settings.progress == ProgressMode::terminal) tick_ms = kTerminalTickMs;
  if (a.settings.progress == ProgressMode::lines || a.settings.journal) {
    tick_ms = tick_ms == 0 ? kSecondTickMs : std::min(tick_ms, kSecondTickMs);
  }
  return tick_ms;
}

const std::string& aids_problem() {
  return aids().problem;
}

void aids_interrupted() {
  Aids& a = aids();
  if (!a.open) return;
  end_running_attempts();
  a.open = false;
  if (a.settings.journal) journal_sync();
  end_progress_line();
  if (a.settings.summary) write_summary(true);
}

}  // namespace communicate
