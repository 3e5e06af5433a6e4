// The run as the people who wait for it see it: which worker holds which job
// since when and on which host, how many jobs are done, lost or running, and
// from that the progress line and the run summary on standard error.
//
// The job queue tells of every attempt of a job as it starts and ends
// (communicate::QueueHooks); watch_started() and watch_ended() take that in.
// A member's task is the one its last job went to (or that took its place,
// watch_replaced()); it is alive until the library has noted its loss
// (State::watched), which comes before the queue reports its job lost.
//
// The progress line: on a terminal one line rewritten in place at most 10
// times a second ("\r", the text, erase to the end of the line), and a last
// full line when the queue is done; where the terminal is too narrow for
// the line, a shorter form without the hosts, cut to one row if need be (a
// wrapped line would leave a row behind at every redraw); elsewhere plain lines, at most one per
// second and only after a job has finished since the last one. It shows the
// jobs done of all, the jobs running, the workers alive and their hosts, the
// attempts lost, the time since the queue began and, once a job is done, an
// estimate of the time left (the mean job time so far, times the jobs left,
// over the workers alive). Everything is formatted into fixed buffers and
// written with write(2); a redraw that standard error cannot take at once
// (a terminal whose output is stopped, a full pipe) is left out, so that
// only the last line and the summary can wait for it.
#pragma once

#include <cstdint>
#include <string_view>

#include "communicate/communicate.h"

namespace driver {

using communicate::JobOutcome;
using communicate::TaskId;

// How the progress is shown.
enum class ProgressMode { none, terminal, lines };

// Clock readings in seconds.
double monotonic_seconds();
double unix_seconds();

// One attempt of a job as it ended.
struct AttemptRecord {
  double start_unix = 0.0;  // when it went out, Unix seconds
  double run_time = 0.0;    // seconds from then until it ended
  std::string_view host;    // where its worker ran ("?" when unknown)
};

// Starts watching the group `exec` (registered, its tasks spawned) over
// `jobs` jobs, `from_journal` of them answered before the queue starts.
void watch_begin(const communicate::NameField& exec, std::int32_t jobs, std::int32_t from_journal,
                 ProgressMode progress);

// Job `job` went out to `member` (task `tid`).
void watch_started(std::int32_t job, std::int32_t member, TaskId tid, std::int32_t attempt);

// The attempt of `job` on `member` ended with `outcome`.
AttemptRecord watch_ended(std::int32_t job, std::int32_t member, TaskId tid, JobOutcome outcome);

// Task `tid`, started on `host`, took the place of member `member`'s lost task.
void watch_replaced(std::int32_t member, TaskId tid, const communicate::NameField& host);

// Redraws the progress line when it is due.
void watch_tick();

// The queue is done: the last progress line.
void watch_queue_done();

// Writes the run summary on standard error, marked "interrupted" when the
// run did not complete. Does nothing before watch_begin().
void write_summary(bool interrupted);

// Ends an open progress line on a terminal, before other text follows it.
void end_progress_line();

}  // namespace driver
