// Internal: what a pool shows the people who watch it: the progress line and
// the run summary on standard error, and the per-attempt facts the job log
// writes (where a worker ran, when an attempt went out, how long it took).
//
// Progress: on a terminal one line rewritten in place at most 10 times a
// second ("\r", the text, erase to the end of the line), and a last full
// line when an evaluation is done; where the terminal is too narrow for the
// line, a shorter form without the hosts, cut to one row if need be (a
// wrapped line would leave a row behind at every redraw); elsewhere plain
// lines, at most one per second and only after a job has finished since the
// last one. It shows the evaluation (from the second on), the jobs done of
// all, the jobs running, the workers alive and their hosts, the attempts
// lost, the time since the evaluation began and, once a job is done, an
// estimate of the time left (seconds_left). Everything is formatted into
// fixed buffers and written with write(2); a redraw that standard error
// cannot take at once (a terminal whose output is stopped, a full pipe) is
// left out, so that only the last line and the summary can wait for it.
//
// The summary covers every evaluation of the pool: the wall time from the
// first evaluation's start to the last one's end, the jobs, attempts and
// losses, and per host the workers, the jobs done and the mean and longest
// job time ("-" where no job was done).
#pragma once

#include <cstdint>
#include <string_view>

#include "communicate/communicate.h"

namespace communicate {

// How the progress is shown.
enum class ProgressMode { none, terminal, lines };

// One attempt of a job as it ended.
struct AttemptRecord {
  double start_unix = 0.0;  // when it went out, Unix seconds
  double run_time = 0.0;    // seconds from then until it ended
  std::string_view host;    // where its worker ran ("?" when unknown)
};

// The estimate of the time left: the mean job time so far, times the jobs
// left, over the workers that can run them at once (the workers alive, but
// no more than there are jobs left). Negative when it cannot be told (no
// worker alive).
double seconds_left(double mean_job_seconds, std::int32_t jobs_left, std::int32_t workers_alive);

// Starts watching the group `group` (its tasks spawned) with progress shown
// as `progress`; forgets any earlier watch.
void watch_open(const procinfo& group, ProgressMode progress);

// Evaluation `evaluation` of `jobs` jobs begins, `from_journal` of them
// answered before its queue starts.
void watch_begin(std::int32_t evaluation, std::int32_t jobs, std::int32_t from_journal);

// Attempt `attempt` of job `job` went out to `member` (task `tid`).
void watch_started(std::int32_t job, std::int32_t member, TaskId tid, std::int32_t attempt);

// An attempt running now.
struct RunningAttempt {
  std::int32_t job = 0;
  std::int32_t member = 0;
  TaskId tid = 0;
  std::int32_t attempt = 0;
};
// Fills `running` with at most `most` attempts running now; returns how many.
std::int32_t watch_running(RunningAttempt* running, std::int32_t most);

// The attempt of `job` on `member` ended with `outcome`.
AttemptRecord watch_ended(std::int32_t job, std::int32_t member, JobOutcome outcome);

// Task `tid`, started on `host`, took the place of member `member`'s lost task.
void watch_replaced(std::int32_t member, TaskId tid, const NameField& host);

// Redraws the progress line when it is due.
void watch_tick();

// The evaluation's queue is done: the last progress line.
void watch_evaluation_done();

// Writes the run summary on standard error, marked "interrupted" when the
// run did not complete. Does nothing before the first evaluation.
void write_summary(bool interrupted);

// Ends an open progress line on a terminal, before other text follows it.
void end_progress_line();

// Forgets the watch.
void watch_close();

}  // namespace communicate
