// Internal: the run aids of a pool (its journal, job log, progress line and
// summary) as one service for the pool and its job queue.
//
// aids_open opens the files when the pool is prepared, aids_start begins
// the watch once the workers run, aids_begin and aids_evaluation_done frame
// each evaluation. While an evaluation runs, the job queue tells them of
// every attempt (aids_job_started, aids_job_ended), every replacement and
// every tick; outside an evaluation those calls do nothing, so x_cque_c
// run by a program of its own is not watched. A call that cannot write its
// file returns false and leaves the reason in aids_problem().
//
// A run that does not complete still keeps what it has: when the process
// exits with the aids open (an error, exit() by the caller) or a
// termination signal ends it (guard_master), aids_interrupted forces the
// journal to disk, ends the progress line and writes the summary marked
// "interrupted".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "communicate/communicate.h"
#include "communicate/pool.h"
#include "internal/run_watch.h"

namespace communicate {

struct AidsSettings {
  std::optional<std::string> journal;
  std::optional<std::int32_t> evaluations;  // of the run, when known: bounds the journal
  std::optional<std::string> job_log;
  ProgressMode progress = ProgressMode::none;
  bool summary = false;
};

// Opens the journal and the job log (a journal that holds entries makes
// the job log be continued).
PoolStatus aids_open(const AidsSettings& settings);
// The workers of `group` run: the watch begins.
void aids_start(const procinfo& group);
// Whether the journal holds results of other input for `evaluation` of
// `jobs` jobs (their inputs in r8_frm_p, snd_c values each).
PoolStatus aids_check(std::int32_t evaluation, std::int32_t jobs);
// Evaluation `evaluation` of `jobs` jobs begins: the journal's results for
// it are taken (`taken` of them) and its watch begins.
PoolStatus aids_begin(std::int32_t evaluation, std::int32_t jobs, std::int32_t& taken);
// The evaluation's queue has ended with every result in.
void aids_evaluation_done();
// The evaluation stopped after an error: the attempts still running end
// as "interrupted" (the caller kills their workers).
void aids_evaluation_stopped();
// Ends the aids: the summary (marked interrupted when the run did not
// complete), the job log closed, the journal forced to disk when the run
// did not complete, and closed.
PoolStatus aids_close(bool interrupted);

// For the job queue, while an evaluation runs.
void aids_job_started(std::int32_t job, std::int32_t member, TaskId tid, std::int32_t attempt);
bool aids_job_ended(std::int32_t job, std::int32_t member, TaskId tid, std::int32_t attempt,
                    JobOutcome outcome);
void aids_member_replaced(std::int32_t member, TaskId new_tid, const NameField& host);
bool aids_tick();
// Milliseconds between ticks the aids need while an evaluation runs (0:
// none): 100 for progress on a terminal, 1000 for plain progress lines or
// a journal to force to disk.
std::int32_t aids_tick_ms();
const std::string& aids_problem();

// A run that ends before the aids are closed (exit, a termination signal):
// the attempts running end as "interrupted", the journal is forced to
// disk, the summary is written.
void aids_interrupted();

}  // namespace communicate
