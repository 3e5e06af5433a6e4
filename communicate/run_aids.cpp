// The run aids of a pool (internal/run_aids.h).
#include "internal/run_aids.h"

#include <algorithm>
#include <cstdlib>

#include "internal/job_log.h"
#include "internal/journal.h"

namespace communicate {
namespace {

constexpr std::int32_t kTerminalTickMs = 100;  // redraws on a terminal: 10 a second
constexpr std::int32_t kSecondTickMs = 1000;   // plain progress lines, journal syncs

struct Aids {
  bool open = false;
  AidsSettings settings;
  std::int32_t evaluation = 0;  // the evaluation running, 0 outside one
  std::string problem;          // why the last call failed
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
  watch_begin(evaluation, jobs, taken);
  return {};
}

void aids_evaluation_done() {
  Aids& a = aids();
  if (!a.open || a.evaluation == 0) return;
  a.evaluation = 0;
  watch_evaluation_done();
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

void aids_job_started(std::int32_t job, std::int32_t member, TaskId tid, std::int32_t) {
  if (aids().evaluation != 0) watch_started(job, member, tid);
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

void aids_member_replaced(std::int32_t member, TaskId, TaskId new_tid, const NameField& host) {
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

const std::string& aids_problem() { return aids().problem; }

void aids_interrupted() {
  Aids& a = aids();
  if (!a.open) return;
  a.open = false;
  if (a.settings.journal) journal_sync();
  end_progress_line();
  if (a.settings.summary) write_summary(true);
}

}  // namespace communicate
