// What the status page shows of a run (run/status_board.h).
#include "run/status_board.h"

#include <algorithm>

#include "run/clock.h"
#include "run/watch.h"
#include "run/watch_data.h"

namespace communicate {
namespace {

// The rate is measured over about the last minute, from samples taken at most once a second.
constexpr double kRateWindow = 60.0;  // seconds the rate is taken over
constexpr double kSampleEvery = 1.0;  // seconds between the rate's samples

// Evaluation 0 (a submitted job) gives "job 7", evaluation 1 gives "individual 7", and evaluation
// 3 gives "individual 7 of evaluation 3".
std::string job_text(std::int32_t evaluation, std::int64_t job) {
  std::string text = "job " + std::to_string(job);
  if (evaluation > 0) text = "individual " + std::to_string(job);
  if (evaluation > 1) text += " of evaluation " + std::to_string(evaluation);
  return text;
}

}  // namespace

std::string_view state_name(WorkerState state) {
  switch (state) {
    case WorkerState::starting:
      return "starting";
    case WorkerState::busy:
      return "busy";
    case WorkerState::idle:
      return "idle";
    case WorkerState::lost:
      return "lost";
    case WorkerState::replaced:
      return "replaced";
    case WorkerState::stopped:
      return "stopped";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

StatusBoard::StatusBoard() = default;

// own_ and the new_ lists belong to the engine's thread and are used without the lock; shown_ and
// the published spans, events and failures are what the read_ methods take, so they are reset
// under mutex_. next_span_ and next_event_ are not reset here.
void StatusBoard::open(std::string_view program, std::int32_t evaluations) {
  own_ = BoardSnapshot{};
  own_.program = std::string(program);
  own_.evaluations = evaluations;
  own_.started_unix = unix_seconds();
  current_.clear();
  new_spans_.clear();
  new_spans_.reserve(kMostSpans);
  new_events_.clear();
  new_failures_.clear();
  samples_.clear();
  // A negative value makes the first tick() publish whatever its interval.
  published_mono_ = -1.0;
  open_ = true;
  const std::lock_guard<std::mutex> lock(mutex_);
  shown_ = own_;
  spans_.clear();
  spans_head_ = 0;
  events_.clear();
  failures_.clear();
}

void StatusBoard::event(std::string_view kind, std::string text) {
  // The pending events keep at most kMostEvents, with the oldest dropped first.
  if (new_events_.size() >= kMostEvents) new_events_.erase(new_events_.begin());
  new_events_.push_back(
      BoardEvent{next_event_++, unix_seconds(), std::string(kind), std::move(text)});
}

// Maps a member to its current row in own_.workers; the row changes when the member is replaced.
// Out-of-range members, including every member before start(), give nullptr, and every caller then
// does nothing.
BoardWorker* StatusBoard::current(std::int32_t member) {
  if (member < 0 || static_cast<std::size_t>(member) >= current_.size()) return nullptr;
  return &own_.workers[static_cast<std::size_t>(current_[static_cast<std::size_t>(member)])];
}

void StatusBoard::start(std::span<const TaskId> tids) {
  if (!open_) return;
  const double now = unix_seconds();
  own_.members = static_cast<std::int32_t>(tids.size());
  own_.run_state = "idle";
  own_.workers.clear();
  current_.clear();
  for (std::size_t i = 0; i < tids.size(); ++i) {
    BoardWorker w;
    w.member = static_cast<std::int32_t>(i);
    w.tid = tids[i];
    w.since_unix = now;
    own_.workers.push_back(w);
    // Before any replacement, member i is row i.
    current_.push_back(static_cast<std::int32_t>(i));
  }
  event("started", std::to_string(tids.size()) + " workers started");
}

void StatusBoard::begun(std::int32_t evaluation, std::int64_t jobs) {
  if (!open_) return;
  own_.run_state = "running";
  if (evaluation > 0) {
    event("evaluation", "evaluation " + std::to_string(evaluation) + " of " + std::to_string(jobs) +
                            " individuals begun");
  } else {
    event("submitted", std::to_string(jobs) + " jobs submitted");
  }
}

void StatusBoard::started(std::int32_t member, TaskId tid, std::int32_t evaluation,
                          std::int64_t job) {
  BoardWorker* w = open_ ? current(member) : nullptr;
  if (w == nullptr) return;
  w->tid = tid;
  // in_hand counts the jobs a worker holds; only the first one makes it busy and sets the job
  // shown, so a second job keeps the first on display.
  if (w->in_hand++ == 0) {
    w->state = WorkerState::busy;
    w->evaluation = evaluation;
    w->job = job;
    w->since_unix = unix_seconds();
  }
}

void StatusBoard::ended(std::int32_t member, std::int32_t evaluation, std::int64_t job,
                        JobOutcome outcome, double start_unix, std::string_view host) {
  BoardWorker* w = open_ ? current(member) : nullptr;
  if (w == nullptr) return;
  const double now = unix_seconds();
  // Spans beyond kMostSpans pending before the next publish are only counted in spans_dropped_.
  if (new_spans_.size() < kMostSpans) {
    new_spans_.push_back(BoardSpan{next_span_++, member, evaluation, job,
                                   start_unix > 0.0 ? start_unix : now, now, outcome});
  } else {
    ++spans_dropped_;
  }
  if (w->in_hand > 0) --w->in_hand;
  if (outcome == JobOutcome::done) ++w->jobs_done;
  if (outcome == JobOutcome::failed) {
    if (new_failures_.size() < kMostFailures) {
      // Only the first kMostFailures pending failures are kept, but each one still gets its event.
      new_failures_.push_back(BoardFailure{evaluation, job, w->tid, std::string(host), {}});
    }
    event("failed", job_text(evaluation, job) + " failed: lost with its worker 3 times, " +
                        "last on task " + std::to_string(w->tid) + " on " + std::string(host));
  }
  if (outcome == JobOutcome::lost || outcome == JobOutcome::failed ||
      outcome == JobOutcome::timeout) {
    // The worker's own tid is passed, so the tid check in lost() always matches here.
    lost(member, w->tid);
    return;
  }
  // A worker goes back to idle only when it holds no other job.
  if (w->state == WorkerState::busy && w->in_hand == 0) {
    w->state = WorkerState::idle;
    w->job = 0;
    w->evaluation = 0;
    w->since_unix = now;
  }
}

void StatusBoard::lost(std::int32_t member, TaskId tid) {
  BoardWorker* w = open_ ? current(member) : nullptr;
  // A tid other than the current row's (an older task of the member) or a worker already lost is
  // ignored, so a loss gives one event.
  if (w == nullptr || w->tid != tid || w->state == WorkerState::lost) return;
  w->state = WorkerState::lost;
  w->since_unix = unix_seconds();
  w->in_hand = 0;
  std::string text =
      "worker " + std::to_string(member) + " (task " + std::to_string(tid) + ") lost";
  // Job number 0 stands for no job in hand.
  if (w->job != 0) text += " with " + job_text(w->evaluation, w->job);
  event("lost", std::move(text));
}

void StatusBoard::replaced(std::int32_t member, TaskId tid, std::string_view host) {
  BoardWorker* old = open_ ? current(member) : nullptr;
  if (old == nullptr) return;
  const double now = unix_seconds();
  const TaskId old_tid = old->tid;
  // The old row stays in own_.workers as "replaced", so the page keeps its history.
  old->state = WorkerState::replaced;
  old->since_unix = now;
  old->job = 0;
  old->in_hand = 0;
  BoardWorker w;
  w.member = member;
  w.tid = tid;
  w.since_unix = now;
  own_.workers.push_back(w);
  // The member now points at the newly appended row; current() gives the new worker from here on.
  current_[static_cast<std::size_t>(member)] = static_cast<std::int32_t>(own_.workers.size() - 1);
  ++own_.replaced;
  event("replaced", "worker " + std::to_string(member) + ": task " + std::to_string(old_tid) +
                        " replaced by task " + std::to_string(tid) + " on " + std::string(host));
}

void StatusBoard::batch_done() {
  if (!open_) return;
  own_.run_state = "idle";
  event("done", "every job given to the pool is answered");
}

void StatusBoard::stopped(bool ended_whole) {
  if (!open_) return;
  own_.run_state = ended_whole ? "ended" : "stopped";
  const double now = unix_seconds();
  for (BoardWorker& w : own_.workers) {
    // Replaced and lost rows keep their state; every other row becomes stopped and holds no job.
    if (w.state == WorkerState::replaced || w.state == WorkerState::lost) continue;
    w.state = WorkerState::stopped;
    w.job = 0;
    w.in_hand = 0;
    w.since_unix = now;
  }
  event(ended_whole ? "ended" : "stopped",
        ended_whole ? "the run ended" : "the run stopped before every job had its result");
}

void StatusBoard::tick(RunWatch& watch, bool now) {
  if (!open_) return;
  const double mono = monotonic_seconds();
  // Without `now`, publishing happens at most once each kPublishMs; the first tick after open()
  // always publishes.
  if (!now && published_mono_ >= 0.0 && (mono - published_mono_) * 1000.0 < kPublishMs) return;
  published_mono_ = mono;
  publish(watch);
}

void StatusBoard::publish(RunWatch& watch) {
  const RunWatch::Data& d = watch.data();
  const double mono = monotonic_seconds();
  own_.published_unix = unix_seconds();
  own_.evaluation = d.evaluation;
  own_.batch_jobs = d.jobs;
  own_.batch_done = d.done + d.from_journal;
  own_.all_jobs = d.all_jobs;
  own_.all_done = d.all_done;
  own_.from_journal = d.all_from_journal;
  own_.lost = d.lost;
  own_.timed_out = d.timed_out;
  own_.failed = d.failed;
  // The hosts the workers ran on, as the watch found them.
  if (own_.hosts.size() != d.hosts.size()) own_.hosts.resize(d.hosts.size());
  for (std::size_t h = 0; h < d.hosts.size(); ++h) {
    // A host's name is filled only once, while its row is empty, but its worker count is refreshed
    // at each publish.
    if (own_.hosts[h].name.empty()) own_.hosts[h].name = std::string(d.hosts[h].name.trimmed());
    own_.hosts[h].workers = d.hosts[h].workers;
  }
  std::int64_t running = 0;
  std::int32_t alive = 0;
  for (std::size_t m = 0; m < current_.size(); ++m) {
    BoardWorker& w = own_.workers[static_cast<std::size_t>(current_[m])];
    // The watch's host is copied only when its member still runs the row's tid.
    if (m < d.members.size() && d.members[m].tid == w.tid) w.host = d.members[m].host;
    running += w.in_hand;
    if (w.state != WorkerState::lost && w.state != WorkerState::stopped) ++alive;
  }
  own_.running = running;
  // Clamped at 0, so the counts can never give a negative remainder.
  const std::int64_t left = std::max<std::int64_t>(d.jobs - d.from_journal - d.done, 0);
  // 0 once the batch has finished, -1 (unknown) until a job is done, otherwise the estimate from
  // the mean time per job.
  own_.seconds_left = d.all_done > 0 && !d.finished
                          ? seconds_left(d.done_time / static_cast<double>(d.all_done), left, alive)
                          : (d.finished ? 0.0 : -1.0);
  // The rate: jobs done over the last minute (or since the first sample).
  if (samples_.empty() || mono - samples_.back().mono >= kSampleEvery) {
    samples_.push_back(Sample{mono, d.all_done});
  }
  while (samples_.size() > 1 && mono - samples_[1].mono >= kRateWindow) samples_.pop_front();
  const Sample& first = samples_.front();
  // A window of 0.5 s or less gives a rate of 0 rather than a ratio over a tiny interval.
  own_.rate = mono - first.mono > 0.5
                  ? static_cast<double>(d.all_done - first.done) / (mono - first.mono)
                  : 0.0;

  // Everything above runs without the lock; readers only wait for the copies that follow.
  const std::lock_guard<std::mutex> lock(mutex_);
  // Assignments reuse the published vectors' storage once it has grown.
  shown_.program = own_.program;
  shown_.run_state = own_.run_state;
  shown_.hosts = own_.hosts;
  shown_.workers = own_.workers;
  BoardSnapshot& s = shown_;
  s.started_unix = own_.started_unix;
  s.published_unix = own_.published_unix;
  s.members = own_.members;
  s.evaluation = own_.evaluation;
  s.evaluations = own_.evaluations;
  s.batch_jobs = own_.batch_jobs;
  s.batch_done = own_.batch_done;
  s.all_jobs = own_.all_jobs;
  s.all_done = own_.all_done;
  s.from_journal = own_.from_journal;
  s.running = own_.running;
  s.failed = own_.failed;
  s.lost = own_.lost;
  s.timed_out = own_.timed_out;
  s.replaced = own_.replaced;
  s.seconds_left = own_.seconds_left;
  s.rate = own_.rate;
  for (const BoardSpan& span : new_spans_) {
    if (spans_.size() < kMostSpans) {
      spans_.push_back(span);
    } else {
      spans_[spans_head_] = span;
      spans_head_ = (spans_head_ + 1) % kMostSpans;
    }
  }
  new_spans_.clear();
  for (BoardEvent& e : new_events_) {
    if (events_.size() >= kMostEvents) events_.pop_front();
    events_.push_back(std::move(e));
  }
  new_events_.clear();
  for (BoardFailure& f : new_failures_) {
    // Failures past kMostFailures are dropped, so the page keeps the first ones.
    if (failures_.size() < kMostFailures) failures_.push_back(std::move(f));
  }
  new_failures_.clear();
}

void StatusBoard::close() {
  // Only stops further updates; the last published state stays readable.
  open_ = false;
}

void StatusBoard::read_snapshot(BoardSnapshot& out) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  out = shown_;
}

std::int64_t StatusBoard::read_spans(std::int64_t since, std::vector<BoardSpan>& out) const {
  out.clear();
  const std::lock_guard<std::mutex> lock(mutex_);
  std::int64_t last = since;
  for (std::size_t i = 0; i < spans_.size(); ++i) {
    // Reads from the head, oldest first; until the ring is full the head is 0, so this is the
    // order the spans were added.
    const BoardSpan& span = spans_[(spans_head_ + i) % spans_.size()];
    if (span.seq <= since) continue;
    out.push_back(span);
    last = span.seq;
  }
  // Returns the last sequence number given out, or `since` when there is none new, so the caller
  // can pass it back next time.
  return last;
}

std::int64_t StatusBoard::read_events(std::int64_t since, std::vector<BoardEvent>& out) const {
  out.clear();
  const std::lock_guard<std::mutex> lock(mutex_);
  std::int64_t last = since;
  for (const BoardEvent& e : events_) {
    if (e.seq <= since) continue;
    out.push_back(e);
    last = e.seq;
  }
  // As for spans: the caller passes the returned number back to get only newer events.
  return last;
}

void StatusBoard::read_failures(std::vector<BoardFailure>& out) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  out = failures_;
}

}  // namespace communicate
