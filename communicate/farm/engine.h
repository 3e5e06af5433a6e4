// Internal: the job engine, the one implementation of the job queue's rules
// that x_cque_c and every pool run.
//
// A Farm hands jobs to members, at most one outstanding job per member, and
// takes their results, as master.h describes x_cque_c: waiting jobs go
// out lowest order first (a job lost on a member index goes to another
// living member that has not lost it, when there is one); a member that
// ends, or whose host leaves the virtual machine, is lost once ("LOST
// member" <index> " task" <tid> " job" <job>) and its job waits again; a
// job lost with its worker kMaxJobLosses times (a timeout counts) stops the
// run, or with FarmPolicy::failed_return comes back as failed while the run
// goes on; a result of a lost member ("LATE result ignored"), or of a job
// answered by another attempt, is not filed; a job that cannot be sent
// ("SEND failed") costs its member and goes to another. The policy adds
// job timeouts ("TIMEOUT member"), second copies of stragglers ("COPY of
// job"), replacements of lost members (through the client) and "NO ANSWER
// from the host of task" for a killed task whose end is not reported;
// hold-ups outside a receive are not counted against the workers.
//
// Chunks (FarmPolicy::chunk > 1): a member whose task has said that it
// takes chunks (a message with kChunkTag: its index and the most jobs it
// takes) gets up to that many waiting jobs of one size in one message (tag
// kChunkTag: n, k, the n inputs), at most ceil(unanswered / living) so
// that the last jobs are shared out, and answers them in one message (its
// index, n, then count and values per job). Everything else stays per
// job: each job of a chunk is one attempt, filed, logged, cancelled and
// counted as lost with its worker on its own; a chunk of n jobs is overdue
// after n job timeouts; only a job out alone on its member is copied as a
// straggler; a job lost once goes out alone from then on. Members of other
// tasks, and every member until its offer has come, get single jobs.
//
// A job's time runs from when its member's task is up, when the policy
// gives a start-up time (FarmPolicy::startup_ms): a worker on the serve
// loop says so once it has taken its task-id list (its offer to take
// chunks, taken with any chunk setting), any worker with its first result.
// A job sent to a member whose task has not said so yet (its first, right
// after the spawn) is overdue only after the start-up time and its job
// timeouts; when the offer comes, the time of the jobs the member holds
// starts again from then. A classic worker never offers: once a result
// comes from a task that has not offered, the members' tasks are taken
// not to say it, and no job has the start-up time from then on.
//
// Storage grows with the work and is reused: members, jobs (by slot, a
// place the client chooses from allocate()), the waiting jobs (the jobs
// never sent in a ring in order, those that came back in a heap), the free
// members (a heap by index), the running attempts (a list in the order
// they went out, whose head has the next timeout), the straggler median
// (two heaps over a bounded sample). Nothing on the path of one result
// scans the jobs or the members, and after a result the engine looks for
// more messages only when a deadline is due at once.
//
// The client (x_cque_c on its fixed arrays, a pool on its own storage)
// gives each job its input and the place of its result, hears of every
// attempt, starts replacements and ticks. The engine never ends the
// process for what goes wrong in a run: it keeps the first fault (the
// ERROR record x_cque_c prints and a sentence) and does nothing more; the
// caller kills the members. A termination signal still ends the process at
// the engine's waits (guard_master).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "communicate/communicate.h"
#include "communicate/status.h"
#include "core/flat_map.h"
#include "core/receive.h"
#include "farm/master_side.h"
#include "farm/respawn.h"
#include "records/format.h"

namespace communicate {

using Millis = std::int64_t;

// The steady clock in milliseconds.
Millis now_ms();

// A job's place in the engine's table, from 0.
using Slot = std::int32_t;
inline constexpr Slot kNoSlot = -1;

// What ended a run before every job had its result: the status (the
// library's one status type) and the ERROR record as x_cque_c prints it.
// The codes a run ends with: bad_settings (a tag, a job count or slices
// that the call cannot take), bad_result (a result that is not what a
// worker sends, or that matches no job), job_lost (one job lost with its
// worker kMaxJobLosses times), no_worker_left (jobs wait and no living
// member is left), receive_failed (the daemon went away), file_failed (a
// file of the run's services could not be written), worker_environment (a
// worker said, before its first result, why it cannot work).
struct FarmFault {
  Status status;
  std::string record;  // "" when the fault has none
  explicit operator bool() const { return !status.ok(); }
};

// How the engine deals with stalls and losses (master.h, QueuePolicy).
struct FarmPolicy {
  std::int32_t job_timeout_ms = 0;
  double straggler_factor = 0.0;
  bool respawn = false;
  std::int32_t max_replacements = 0;
  bool failed_return = false;     // a job lost kMaxJobLosses times comes back failed
  bool ask_worker_notes = false;  // a member lost before its first result may say why
  std::int32_t chunk = 1;         // jobs one message may carry (to members that take chunks)
  // With a job timeout: how much longer a member's first job may take while
  // its task has not said that it is up (0: its job's time runs from when
  // it is sent, as for every other job).
  std::int32_t startup_ms = 0;
};

// What the engine asks of the program that feeds it.
class FarmClient {
 public:
  virtual ~FarmClient() = default;
  // The input values of the job.
  virtual std::span<const double> input(Slot slot) = 0;
  // The job's number in records ("job" <number>).
  virtual std::int32_t job_number(Slot slot) = 0;
  // Where a result of `count` values (0 .. 10000) of the job goes: `into`
  // gets `count` doubles, or the fault (count_unlike, slot_outside).
  virtual ResultFault place(Slot slot, std::int32_t count, std::span<double>& into) = 0;
  // The job's result is in its place.
  virtual void filed(Slot slot, std::int32_t count) = 0;
  // The job was lost kMaxJobLosses times and comes back failed.
  virtual void failed(Slot slot) = 0;
  // The member index a result carried (x_cque_c keeps it for who()).
  virtual void result_index(std::int32_t who) = 0;
  // An attempt went out, and ended; false when the run's services could
  // not write it down (problem() says why).
  virtual void started(Slot slot, std::int32_t member, TaskId tid, std::int32_t attempt) = 0;
  virtual bool ended(Slot slot, std::int32_t member, TaskId tid, std::int32_t attempt,
                     JobOutcome outcome) = 0;
  virtual const Status& problem() = 0;
  // Starts a task in the place of lost member `member` (task `old`): sends
  // it its task-id list and watches it; none when no host takes one.
  virtual std::optional<Replacement> replace(std::int32_t member, TaskId old) = 0;
  virtual void replaced(std::int32_t member, TaskId old, TaskId tid, const NameField& host) = 0;
  // No new task goes to the host of `tid` from now on.
  virtual void shun_host_of(TaskId tid) = 0;
  // Called after the messages of each wait; false when the services failed.
  virtual bool tick() = 0;
  // Milliseconds between ticks while the engine waits (0: none).
  virtual std::int32_t tick_ms() = 0;
  // The value of the TRAP1 record ("ERROR TRAP1: x_cdat_c k=").
  virtual std::int32_t trap_k() = 0;
  // Member `member`'s task `tid` answered its first job, sent alone, without
  // an offer to take chunks (it takes one job at a time) while chunks
  // are asked for.
  virtual void takes_single_jobs(std::int32_t /*member*/, TaskId /*tid*/) {}
};

class Farm {
 public:
  Farm() = default;
  Farm(const Farm&) = delete;
  Farm& operator=(const Farm&) = delete;

  // Starts afresh: no member, no job. Jobs go out with tag `msgtype`; a
  // member's results carry its index, or with `block` > 0 its index in its
  // block of that many members. `replacements` counts the members replaced
  // (the limit of the policy is on it); `operation` names the run in its
  // ERROR records.
  void reset(FarmClient& client, const FarmPolicy& policy, std::int32_t msgtype, std::int32_t block,
             std::int32_t& replacements, std::string_view operation);
  // Lets go of the members' task ids and the kept messages.
  void close();

  // ---- Members ----
  void add_member(TaskId tid);
  std::int32_t members() const { return static_cast<std::int32_t>(members_.size()); }
  TaskId tid(std::int32_t member) const { return members_[static_cast<std::size_t>(member)].tid; }
  // Members not counted as lost.
  std::int32_t living() const { return living_; }
  // Whether member `member` computes a job (or a chunk of jobs) now.
  bool computing(std::int32_t member) const {
    return members_[static_cast<std::size_t>(member)].held > 0;
  }
  Inbox& inbox() { return inbox_; }

  // ---- Jobs ----
  // A free slot (the lowest never used when none was freed).
  Slot allocate();
  // The job in `slot` waits to go out; `order` decides which waiting job
  // goes first (lowest first) and rises from one call to the next.
  void add(Slot slot, std::int64_t order);
  // The job in `slot` is answered without going out (its result came from
  // elsewhere, a journal).
  void add_answered(Slot slot, std::int64_t order);
  // The client has taken the job's result (or given the job up): its slot
  // is freed once no attempt of it runs.
  void release(Slot slot);
  // A waiting job is dropped; a running one has its result dropped when it
  // comes. False when the job is neither.
  bool cancel(Slot slot);
  // Jobs added and neither answered, failed nor cancelled.
  std::int64_t unanswered() const { return unanswered_; }
  // Members computing jobs.
  std::int32_t running() const { return running_; }

  // ---- The run ----
  // Takes the losses reported so far and hands waiting jobs to free
  // members. `fresh_start`: time since the last run is not counted against
  // the wait for a killed task's end.
  void dispatch(bool fresh_start = false);
  // Waits for messages, at most `most_ms` when it is >= 0 (0: only takes
  // what has come), and takes them; then judges the deadlines, replaces
  // members, hands jobs out and ticks.
  void step(Millis most_ms = -1);
  // True while some attempt runs or a killed member waits for its
  // replacement: the jobs still have someone to compute them.
  bool can_go_on() const;
  // Ends the run with no_member_left for the `left` jobs without result.
  void no_member_left(std::int64_t left);
  // Stops the members still computing jobs that are answered (the losing
  // copies of stragglers), as the run has every result.
  void stop_losing_copies();
  // Ends the run with `fault` unless it has one; the record is written
  // from `items` (none: no record).
  template <class... Items>
  void fail(StatusCode code, std::string message, const Items&... items) {
    if (fault_) return;
    fault_.status = Status(code, std::move(message));
    if constexpr (sizeof...(Items) > 0) fault_.record = record_text(items...);
  }
  const FarmFault& fault() const { return fault_; }
  FarmFault take_fault() { return std::move(fault_); }

 private:
  enum class JobState : std::uint8_t { unused, waiting, out, answered, cancelled };
  enum class Where : std::uint8_t { none, fresh, back };

  struct Job {
    JobState state = JobState::unused;
    Where where = Where::none;
    bool released = false;
    std::int64_t order = 0;
    std::int32_t losses = 0;    // times lost with its worker
    std::int32_t attempts = 0;  // times it went out
    std::int32_t copies = 0;    // attempts running
    std::int32_t nlost_on = 0;  // member indices it was lost on
    std::array<std::int32_t, kMaxJobLosses> lost_on{};
  };

  struct Member {
    TaskId tid = 0;
    bool lost = false;      // counted as lost, or stopped: takes no job
    bool answered = false;  // its task has sent a result
    bool up = false;        // its task has said that it is up (its hello or a result)
    bool queued_free = false;
    bool in_killed = false;
    TaskId killed = 0;  // a task the engine killed, until its end is reported
    Millis killed_at = 0;
    std::int32_t held = 0;   // jobs it computes (held_slots_), one or a chunk's
    bool chunked = false;    // its last jobs went out as a chunk
    std::int32_t most = 1;   // jobs one message to it may carry
    Millis since = 0;        // when they went out
    Millis due = 0;          // when they are overdue (with a job timeout; else `since`)
    std::int32_t prev = -1;  // the running members by `due`
    std::int32_t next = -1;
  };

  struct Entry {
    std::int64_t order = 0;
    Slot slot = kNoSlot;
  };
  struct Later {  // a min-heap by order
    bool operator()(const Entry& a, const Entry& b) const { return a.order > b.order; }
  };

  // The job times of the results filed, for the straggler limit: the
  // element at index count/2 of them in order, over a bounded sample.
  class Median {
   public:
    void clear();
    void add(Millis t);
    std::int64_t count() const { return count_; }
    Millis middle() const { return high_.front(); }

   private:
    void thin();
    std::vector<Millis> low_;   // a max-heap of the lower half
    std::vector<Millis> high_;  // a min-heap of the rest
    std::int64_t count_ = 0;
  };

  Member& member(std::int32_t i) { return members_[static_cast<std::size_t>(i)]; }
  // The i-th job member `m` computes, and the number of its attempt.
  Slot& held_slot(std::int32_t m, std::int32_t i) {
    return held_slots_[static_cast<std::size_t>(m) * static_cast<std::size_t>(policy_.chunk) +
                       static_cast<std::size_t>(i)];
  }
  Slot held_slot(std::int32_t m, std::int32_t i) const {
    return held_slots_[static_cast<std::size_t>(m) * static_cast<std::size_t>(policy_.chunk) +
                       static_cast<std::size_t>(i)];
  }
  std::int32_t& held_attempt(std::int32_t m, std::int32_t i) {
    return held_attempts_[static_cast<std::size_t>(m) * static_cast<std::size_t>(policy_.chunk) +
                          static_cast<std::size_t>(i)];
  }
  // The tag of chunks and offers that the engine's receives take too (0:
  // none): offers are also the word that a member's task is up.
  std::int32_t chunk_tag() const {
    return policy_.chunk > 1 || policy_.startup_ms > 0 ? kChunkTag : 0;
  }
  const Member& member(std::int32_t i) const { return members_[static_cast<std::size_t>(i)]; }
  Job& job(Slot s) { return jobs_[static_cast<std::size_t>(s)]; }
  const Job& job(Slot s) const { return jobs_[static_cast<std::size_t>(s)]; }

  template <class... Items>
  void fail_for(StatusCode code, std::string message, const Items&... items) {
    fail(code, std::move(message), "ERROR ", operation_, ": ", items...);
  }

  // Members that are free, running, killed.
  void make_free(std::int32_t m);
  void link_running(std::int32_t m);
  void unlink_running(std::int32_t m);
  void rebuild_running();
  // Waiting jobs.
  bool valid(const Entry& e, Where where) const;
  void settle_fresh();
  bool excluded(Slot slot, std::int32_t m) const;
  Slot pop_waiting_for(std::int32_t m);
  void put_back(Slot slot);
  void maybe_free(Slot slot);

  void end_attempt(std::int32_t m, std::int32_t i, JobOutcome outcome);
  void work_done(std::int32_t m);
  void replace(std::int32_t m);
  void lose_member(std::int32_t m, JobOutcome outcome);
  std::int32_t share_for(std::int32_t m) const;
  bool send_work(std::int32_t m, std::int32_t count);
  Millis straggler_limit() const;
  std::int32_t straggling_member(Millis now) const;
  void dispatch_to_free_members();
  void take_losses();
  void stop_overdue(Millis now);
  void replace_killed(Millis now);
  void postpone_deadlines(Millis from, Millis until);
  Millis earliest_deadline() const;
  void refuse_result(ResultFault fault, std::int32_t m, TaskId source, std::int32_t count);
  void take_result(std::int32_t m, TaskId source, std::int32_t tag);
  void take_offer(std::int32_t m, TaskId source);
  void member_up(std::int32_t m);
  void no_word_of_start();
  Millis deadline_of(const Member& x) const;
  void take_chunk(std::int32_t m, TaskId source);

  FarmClient* client_ = nullptr;
  FarmPolicy policy_;
  std::int32_t msgtype_ = 0;
  std::int32_t block_ = 0;
  std::int32_t* replacements_ = nullptr;
  std::string_view operation_;
  Waiter waiter_;
  Inbox inbox_;

  std::vector<Member> members_;
  std::vector<Slot> held_slots_;             // policy_.chunk places per member
  std::vector<std::int32_t> held_attempts_;  // the same places: attempt numbers
  std::int32_t living_ = 0;
  std::int32_t free_ = 0;                // living members without a job
  std::vector<std::int32_t> free_heap_;  // member indices, lowest first (some stale)
  std::int32_t first_running_ = -1;
  std::int32_t last_running_ = -1;
  std::int32_t running_ = 0;
  bool no_word_of_start_ = false;     // a result came from a task that had not said it is up
  std::vector<std::int32_t> killed_;  // members with a killed task, in no order

  std::vector<Job> jobs_;
  std::vector<Slot> free_slots_;
  RingQueue<Entry> fresh_;   // jobs never sent, by order
  std::vector<Entry> back_;  // jobs that came back, a min-heap by order
  std::int64_t waiting_ = 0;
  std::int64_t unanswered_ = 0;

  Median median_;
  std::vector<Entry> scratch_;
  std::vector<std::int32_t> scratch_members_;
  std::vector<double> skipped_;  // values of a chunk's job whose result is not wanted
  FarmFault fault_;
};

}  // namespace communicate
