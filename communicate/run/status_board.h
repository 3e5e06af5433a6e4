// Internal: what the status page shows of a pool's run, kept by the run
// services on the pool's thread and published for the page's server.
//
// The pool's thread feeds the board (every attempt's start and end, every
// loss and replacement, the ticks): counters and the entry of the member
// concerned, in storage that grows with the members and is reused, plus
// one span per ended attempt in a buffer of fixed size. At most every
// kPublishMs (and when a batch ends, the pool stops or closes) publish()
// copies it under the board's mutex into the published state: the
// snapshot, the spans of the timeline and the events, each a bounded ring.
// The server's thread takes a copy under the same mutex (read_*) and
// builds its JSON from the copy, so that the pool's thread never waits for
// a client and never formats anything for one.
//
// A worker is one task: a member whose task was lost shows "lost", and
// "replaced" once a new task has taken its place (which appears as a
// worker of its own, "starting" until its first job).
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "communicate/communicate.h"
#include "core/hosts.h"

namespace communicate {

class RunWatch;

enum class WorkerState : std::uint8_t { starting, busy, idle, lost, replaced, stopped };
std::string_view state_name(WorkerState state);

// One worker task as the page shows it.
struct BoardWorker {
  std::int32_t member = 0;
  TaskId tid = 0;
  std::int32_t host = -1;  // index in BoardSnapshot::hosts, -1 unknown
  WorkerState state = WorkerState::starting;
  std::int32_t evaluation = 0;  // its current job (job 0: none)
  std::int64_t job = 0;
  std::int32_t in_hand = 0;  // jobs it holds (several: a chunk)
  double since_unix = 0.0;   // when its state (or its current job) began
  std::int64_t jobs_done = 0;
};

struct BoardHost {
  std::string name;
  std::int32_t workers = 0;  // tasks started there
};

// The run as of the last publication.
struct BoardSnapshot {
  std::string program;
  std::string run_state = "starting";  // starting, running, idle, stopped, ended
  double started_unix = 0.0;
  double published_unix = 0.0;
  std::int32_t members = 0;
  std::int32_t evaluation = 0;   // the last begun (0: none)
  std::int32_t evaluations = 0;  // of the run, 0: not known
  std::int64_t batch_jobs = 0;   // jobs of the batch under way (or the last)
  std::int64_t batch_done = 0;   // answered, the journal's included
  std::int64_t all_jobs = 0;     // of every batch
  std::int64_t all_done = 0;
  std::int64_t from_journal = 0;
  std::int64_t running = 0;  // attempts out
  std::int64_t failed = 0;   // jobs given up
  std::int64_t lost = 0;     // attempts lost with their worker
  std::int64_t timed_out = 0;
  std::int64_t replaced = 0;     // workers replaced
  double seconds_left = -1.0;    // estimate, < 0: not known
  double rate = 0.0;             // jobs done a second over the last minute
  std::vector<BoardHost> hosts;  // hosts of the virtual machine, in its order
  std::vector<BoardWorker> workers;
};

// One ended attempt on the timeline.
struct BoardSpan {
  std::int64_t seq = 0;
  std::int32_t member = 0;
  std::int32_t evaluation = 0;
  std::int64_t job = 0;
  double start_unix = 0.0;
  double end_unix = 0.0;
  JobOutcome outcome = JobOutcome::done;
};

struct BoardEvent {
  std::int64_t seq = 0;
  double unix = 0.0;
  std::string kind;  // started, lost, replaced, failed, evaluation, done, stopped
  std::string text;
};

// A job given up after its losses, and where it was last.
struct BoardFailure {
  std::int32_t evaluation = 0;
  std::int64_t job = 0;
  TaskId tid = 0;
  std::string host;
  std::string last_words;
};

class StatusBoard {
 public:
  static constexpr std::int32_t kPublishMs = 100;
  static constexpr std::size_t kMostSpans = 8192;  // timeline ring
  static constexpr std::size_t kMostEvents = 1000;
  static constexpr std::size_t kMostFailures = 1000;

  StatusBoard();
  StatusBoard(const StatusBoard&) = delete;
  StatusBoard& operator=(const StatusBoard&) = delete;

  // ---- The pool's thread ----
  void open(std::string_view program, std::int32_t evaluations);
  bool is_open() const { return open_; }
  // The workers `tids` run (the watch knows their hosts).
  void start(std::span<const TaskId> tids);
  void begun(std::int32_t evaluation, std::int64_t jobs);
  void started(std::int32_t member, TaskId tid, std::int32_t evaluation, std::int64_t job);
  void ended(std::int32_t member, std::int32_t evaluation, std::int64_t job, JobOutcome outcome,
             double start_unix, std::string_view host);
  // Member `member` lost its task (found lost without a job in hand too).
  void lost(std::int32_t member, TaskId tid);
  void replaced(std::int32_t member, TaskId tid, std::string_view host);
  void batch_done();
  void stopped(bool ended_whole);
  // Publishes when kPublishMs have passed since the last time (or `now`).
  void tick(RunWatch& watch, bool now = false);
  void close();

  // ---- The server's thread ----
  void read_snapshot(BoardSnapshot& out) const;
  // The spans, events after `since` (at most `most` of the newest).
  std::int64_t read_spans(std::int64_t since, std::vector<BoardSpan>& out) const;
  std::int64_t read_events(std::int64_t since, std::vector<BoardEvent>& out) const;
  void read_failures(std::vector<BoardFailure>& out) const;

 private:
  void event(std::string_view kind, std::string text);
  void publish(RunWatch& watch);
  BoardWorker* current(std::int32_t member);

  bool open_ = false;
  // The pool thread's own state.
  BoardSnapshot own_;
  std::vector<std::int32_t> current_;  // member -> index in own_.workers
  std::vector<BoardSpan> new_spans_;   // since the last publication (capacity kMostSpans)
  std::int64_t spans_dropped_ = 0;
  std::vector<BoardEvent> new_events_;
  std::vector<BoardFailure> new_failures_;
  double published_mono_ = -1.0;
  std::int64_t next_span_ = 1;
  std::int64_t next_event_ = 1;
  struct Sample {
    double mono = 0.0;
    std::int64_t done = 0;
  };
  std::deque<Sample> samples_;  // one a second at most, the last minute's

  // Published.
  mutable std::mutex mutex_;
  BoardSnapshot shown_;
  std::vector<BoardSpan> spans_;  // a ring of kMostSpans
  std::size_t spans_head_ = 0;    // index of the oldest when full
  std::deque<BoardEvent> events_;
  std::vector<BoardFailure> failures_;
};

}  // namespace communicate
