// Internal: what a pool shows the people who watch it: the progress line and
// the run summary on standard error, and the per-attempt facts the job log
// writes (where a worker ran, when an attempt went out, how long it took).
// Each pool has a watch of its own.
//
// Progress: on a terminal one line rewritten in place at most 10 times a
// second ("\r", the text, erase to the end of the line), and a last full
// line when a batch of jobs is done; where the terminal is too narrow for
// the line, a shorter form without the hosts, cut to one row if need be (a
// wrapped line would leave a row behind at every redraw); elsewhere plain
// lines, at most one per second and only after a job has finished since the
// last one. It shows the evaluation (from the second on), the jobs done of
// all, the jobs running, the workers alive and their hosts, the attempts
// lost, the time since the batch began and, once a job is done, an
// estimate of the time left (seconds_left). A batch is an evaluation, or
// the jobs submitted while none was running, and takes in the jobs that
// come while it runs. Everything is formatted into fixed buffers and
// written with write(2); a redraw that standard error cannot take at once
// (a terminal whose output is stopped, a full pipe) is left out, so that
// only the last line and the summary can wait for it.
//
// The summary covers every batch of the pool: the wall time from the first
// one's start to the last one's end, the jobs, attempts and losses, and per
// host the workers, the jobs done and the mean and longest job time ("-"
// where no job was done).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "communicate/communicate.h"
#include "core/hosts.h"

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
double seconds_left(double mean_job_seconds, std::int64_t jobs_left, std::int32_t workers_alive);

// An attempt running now.
struct RunningAttempt {
  std::int32_t evaluation = 0;
  std::int64_t job = 0;
  std::int32_t member = 0;
  TaskId tid = 0;
  std::int32_t attempt = 0;
};

class RunWatch {
 public:
  RunWatch();
  ~RunWatch();
  RunWatch(const RunWatch&) = delete;
  RunWatch& operator=(const RunWatch&) = delete;

  // Starts watching the members `tids` (spawned on the hosts of `hosts`)
  // with progress shown as `progress`; forgets any earlier watch.
  void open(std::span<const TaskId> tids, std::span<const VmHost> hosts, ProgressMode progress);
  bool is_open() const;

  // A batch begins: evaluation `evaluation` (0: submitted jobs) of `jobs`
  // jobs, `from_journal` of them answered before they went out.
  void begin(std::int32_t evaluation, std::int64_t jobs, std::int64_t from_journal);
  // More jobs join the batch running.
  void add(std::int32_t evaluation, std::int64_t jobs, std::int64_t from_journal);
  // Jobs of the batch were cancelled.
  void drop(std::int64_t jobs);
  // True while a batch runs.
  bool in_batch() const;

  // Attempt `attempt` of job `job` of `evaluation` went out to `member`
  // (task `tid`).
  void started(std::int32_t evaluation, std::int64_t job, std::int32_t member, TaskId tid,
               std::int32_t attempt);
  // The attempts running now.
  void running(std::vector<RunningAttempt>& out) const;
  // The attempt of `job` on `member` ended with `outcome`.
  AttemptRecord ended(std::int32_t evaluation, std::int64_t job, std::int32_t member,
                      JobOutcome outcome);
  // Task `tid`, started on `host`, took the place of member `member`'s lost task.
  void replaced(std::int32_t member, TaskId tid, const NameField& host);

  // Redraws the progress line when it is due.
  void tick();
  // The batch is done: the last progress line.
  void batch_done();
  // Writes the run summary on standard error, marked "interrupted" when the
  // run did not complete. Does nothing before the first batch.
  void write_summary(bool interrupted);
  // Ends an open progress line on a terminal, before other text follows it.
  void end_line();
  // Forgets the watch.
  void close();

  struct Data;
  Data& data() { return *d_; }

 private:
  std::unique_ptr<Data> d_;
};

}  // namespace communicate
