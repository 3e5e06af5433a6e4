// The job engine (farm/engine.h).
#include "farm/engine.h"

#include <algorithm>
#include <chrono>
#include <functional>

#include "core/messages.h"
#include "core/state.h"
#include "core/worker_notes.h"
#include "records/channels.h"

namespace communicate {
namespace {

constexpr std::int64_t kJobsBeforeStragglers = 5;  // jobs done before a copy is made
constexpr Millis kLeastStragglerMs = 1000;         // a job is no straggler before this
constexpr Millis kConfirmMs = 3000;                // wait for a killed task's end report
constexpr Millis kHeldUpMs = 500;                  // a hold-up outside a receive that counts
constexpr std::size_t kMedianSample = 1 << 16;     // job times kept for the median

// Sends `tid` the job message: the go flag 1, the count and the values.
std::int32_t send_job_message(TaskId tid, std::int32_t msgtype, std::span<const double> input) {
  Outgoing message = begin_message();
  pack(message, 1);
  pack(message, static_cast<std::int32_t>(input.size()));
  pack(message, input);
  return send_message(message, tid, msgtype);
}

// Sends `tid` a chunk: the number of jobs, their common count, and the
// values of each job in turn.
template <class Input>
std::int32_t send_chunk_message(TaskId tid, std::int32_t count, std::int32_t k, Input input) {
  Outgoing message = begin_message();
  pack(message, count);
  pack(message, k);
  for (std::int32_t i = 0; i < count; ++i) pack(message, input(i));
  return send_message(message, tid, kChunkTag);
}

}  // namespace

Millis now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- The straggler median ----

void Farm::Median::clear() {
  low_.clear();
  high_.clear();
  count_ = 0;
}

void Farm::Median::add(Millis t) {
  ++count_;
  if (!high_.empty() && t < high_.front()) {
    low_.push_back(t);
    std::push_heap(low_.begin(), low_.end());
  } else {
    high_.push_back(t);
    std::push_heap(high_.begin(), high_.end(), std::greater<>());
  }
  const std::size_t want_low = (low_.size() + high_.size()) / 2;
  while (low_.size() > want_low) {
    std::pop_heap(low_.begin(), low_.end());
    high_.push_back(low_.back());
    low_.pop_back();
    std::push_heap(high_.begin(), high_.end(), std::greater<>());
  }
  while (low_.size() < want_low) {
    std::pop_heap(high_.begin(), high_.end(), std::greater<>());
    low_.push_back(high_.back());
    high_.pop_back();
    std::push_heap(low_.begin(), low_.end());
  }
  if (low_.size() + high_.size() > kMedianSample) thin();
}

// Keeps every other time in order: the sample halves and its middle stays.
void Farm::Median::thin() {
  std::vector<Millis> all = low_;
  all.insert(all.end(), high_.begin(), high_.end());
  std::sort(all.begin(), all.end());
  std::size_t kept = 0;
  for (std::size_t i = 1; i < all.size(); i += 2) all[kept++] = all[i];
  all.resize(kept);
  low_.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(kept / 2));
  high_.assign(all.begin() + static_cast<std::ptrdiff_t>(kept / 2), all.end());
  std::make_heap(low_.begin(), low_.end());
  std::make_heap(high_.begin(), high_.end(), std::greater<>());
}

// ---- Setting up ----

void Farm::reset(FarmClient& client, const FarmPolicy& policy, std::int32_t msgtype,
                 std::int32_t block, std::int32_t& replacements, std::string_view operation) {
  close();
  client_ = &client;
  policy_ = policy;
  msgtype_ = msgtype;
  block_ = block;
  replacements_ = &replacements;
  operation_ = operation;
  waiter_ = Waiter{operation, records::kStdout, nullptr, 0, true, &inbox_};
  living_ = 0;
  free_ = 0;
  no_word_of_start_ = false;
  free_heap_.clear();
  first_running_ = -1;
  last_running_ = -1;
  running_ = 0;
  killed_.clear();
  held_slots_.clear();
  held_attempts_.clear();
  jobs_.clear();
  free_slots_.clear();
  fresh_.clear();
  back_.clear();
  waiting_ = 0;
  unanswered_ = 0;
  median_.clear();
  fault_ = FarmFault{};
}

void Farm::close() {
  for (const Member& m : members_) release_task(m.tid);
  members_.clear();
  close_inbox(inbox_);
}

void Farm::add_member(TaskId tid) {
  const auto m = static_cast<std::int32_t>(members_.size());
  members_.push_back(Member{});
  members_.back().tid = tid;
  held_slots_.resize(members_.size() * static_cast<std::size_t>(policy_.chunk), kNoSlot);
  held_attempts_.resize(held_slots_.size(), 0);
  ++living_;
  ++free_;
  make_free(m);
  claim_task(tid, inbox_, m);
  // Lost before it joined (an earlier call on the same group): counted at once.
  if (task_lost(tid)) inbox_.losses.push_back({m, tid});
}

// ---- Jobs ----

Slot Farm::allocate() {
  if (!free_slots_.empty()) {
    const Slot slot = free_slots_.back();
    free_slots_.pop_back();
    return slot;
  }
  jobs_.emplace_back();
  return static_cast<Slot>(jobs_.size() - 1);
}

void Farm::add(Slot slot, std::int64_t order) {
  Job& j = job(slot);
  j = Job{};
  j.state = JobState::waiting;
  j.where = Where::fresh;
  j.order = order;
  fresh_.push_back(Entry{order, slot});
  ++waiting_;
  ++unanswered_;
}

void Farm::add_answered(Slot slot, std::int64_t order) {
  Job& j = job(slot);
  j = Job{};
  j.state = JobState::answered;
  j.order = order;
}

void Farm::release(Slot slot) {
  job(slot).released = true;
  maybe_free(slot);
}

bool Farm::cancel(Slot slot) {
  Job& j = job(slot);
  if (j.state == JobState::waiting) {
    if (j.where != Where::none) --waiting_;
    j.where = Where::none;
  } else if (j.state != JobState::out) {
    return false;
  }
  j.state = JobState::cancelled;
  j.released = true;
  --unanswered_;
  maybe_free(slot);
  return true;
}

void Farm::maybe_free(Slot slot) {
  Job& j = job(slot);
  if (!j.released || j.copies > 0 ||
      (j.state != JobState::answered && j.state != JobState::cancelled)) {
    return;
  }
  j = Job{};
  free_slots_.push_back(slot);
}

bool Farm::valid(const Entry& e, Where where) const {
  const Job& j = job(e.slot);
  return j.state == JobState::waiting && j.where == where && j.order == e.order;
}

void Farm::settle_fresh() {
  while (!fresh_.empty() && !valid(fresh_.front(), Where::fresh)) fresh_.pop_front();
}

// True when job `slot` was lost on member index `m` while another living
// member has not lost it yet: that one takes it.
bool Farm::excluded(Slot slot, std::int32_t m) const {
  const Job& j = job(slot);
  const auto lost_on =
      std::span<const std::int32_t>(j.lost_on.data(), static_cast<std::size_t>(j.nlost_on));
  if (std::find(lost_on.begin(), lost_on.end(), m) == lost_on.end()) return false;
  std::int32_t unfit = 1;  // m itself
  for (const std::int32_t i : lost_on) {
    if (i != m && !member(i).lost) ++unfit;
  }
  return living_ - unfit > 0;
}

// Takes out the lowest waiting job for member `m`: jobs lost on this member
// index (on its task, or on the task it replaced) go to another member when
// there is one, so that a slow or broken place does not take the same job
// again and again. kNoSlot when there is none for it.
Slot Farm::pop_waiting_for(std::int32_t m) {
  settle_fresh();
  scratch_.clear();
  while (!back_.empty()) {
    const Entry top = back_.front();
    const bool keep = valid(top, Where::back);
    if (keep && !excluded(top.slot, m)) break;
    std::pop_heap(back_.begin(), back_.end(), Later());
    back_.pop_back();
    if (keep) scratch_.push_back(top);
  }
  Slot chosen = kNoSlot;
  if (!back_.empty() && (fresh_.empty() || back_.front().order < fresh_.front().order)) {
    chosen = back_.front().slot;
    std::pop_heap(back_.begin(), back_.end(), Later());
    back_.pop_back();
  } else if (!fresh_.empty()) {
    chosen = fresh_.front().slot;
    fresh_.pop_front();
  }
  for (const Entry& e : scratch_) {
    back_.push_back(e);
    std::push_heap(back_.begin(), back_.end(), Later());
  }
  if (chosen != kNoSlot) {
    job(chosen).where = Where::none;
    --waiting_;
  }
  return chosen;
}

// Job `slot` waits again.
void Farm::put_back(Slot slot) {
  Job& j = job(slot);
  j.state = JobState::waiting;
  j.where = Where::back;
  back_.push_back(Entry{j.order, slot});
  std::push_heap(back_.begin(), back_.end(), Later());
  ++waiting_;
}

// ---- Members ----

void Farm::make_free(std::int32_t m) {
  Member& x = member(m);
  if (x.queued_free) return;
  x.queued_free = true;
  free_heap_.push_back(m);
  std::push_heap(free_heap_.begin(), free_heap_.end(), std::greater<>());
}

// Links member `m` into the running list by its `due` time: from the tail,
// where it belongs unless a chunk went out longer before.
void Farm::link_running(std::int32_t m) {
  Member& x = member(m);
  std::int32_t after = last_running_;
  while (after >= 0 && member(after).due > x.due) after = member(after).prev;
  x.prev = after;
  x.next = after >= 0 ? member(after).next : first_running_;
  if (x.next >= 0) {
    member(x.next).prev = m;
  } else {
    last_running_ = m;
  }
  if (after >= 0) {
    member(after).next = m;
  } else {
    first_running_ = m;
  }
}

void Farm::unlink_running(std::int32_t m) {
  Member& x = member(m);
  if (x.prev >= 0) {
    member(x.prev).next = x.next;
  } else {
    first_running_ = x.next;
  }
  if (x.next >= 0) {
    member(x.next).prev = x.prev;
  } else {
    last_running_ = x.prev;
  }
  x.prev = x.next = -1;
}

// Puts the running list back in the order of the members' due times.
void Farm::rebuild_running() {
  scratch_members_.clear();
  for (std::int32_t m = first_running_; m >= 0; m = member(m).next) scratch_members_.push_back(m);
  std::stable_sort(scratch_members_.begin(), scratch_members_.end(),
                   [&](std::int32_t a, std::int32_t b) { return member(a).due < member(b).due; });
  first_running_ = last_running_ = -1;
  for (const std::int32_t m : scratch_members_) link_running(m);
}

// ---- The rules ----

// Tells the client that the attempt of the i-th job member `m` computes
// ended with `outcome`.
void Farm::end_attempt(std::int32_t m, std::int32_t i, JobOutcome outcome) {
  const Slot slot = held_slot(m, i);
  --job(slot).copies;
  if (!client_->ended(slot, m, member(m).tid, held_attempt(m, i), outcome)) {
    fail(StatusCode::file_failed, client_->problem().message());
  }
  maybe_free(slot);
}

// Member `m` computes nothing from now on (every attempt of its jobs ended).
void Farm::work_done(std::int32_t m) {
  Member& x = member(m);
  unlink_running(m);
  x.held = 0;
  --running_;
  if (!x.lost) {
    ++free_;
    make_free(m);
  }
}

// Puts a new task in the place of lost member `m`, when the policy asks for
// it and allows one more.
void Farm::replace(std::int32_t m) {
  if (!policy_.respawn || *replacements_ >= policy_.max_replacements) return;
  Member& x = member(m);
  const TaskId old = x.tid;
  const std::optional<Replacement> r = client_->replace(m, old);
  if (!r) return;
  ++*replacements_;
  release_task(old);
  x.tid = r->tid;
  claim_task(r->tid, inbox_, m);
  x.lost = false;
  x.answered = false;
  x.up = false;
  x.chunked = false;
  x.most = 1;  // until the new task offers to take chunks
  ++living_;
  ++free_;
  make_free(m);
  client_->replaced(m, old, r->tid, r->host);
}

// Counts member `m` as lost: its attempt ends with `outcome`, its job waits
// again unless it is answered or out on another member, and the member is
// replaced when the policy says so (a timed-out member once the end of its
// task is reported, see stop_overdue). The job counts as lost with its
// worker; the last loss it may have ends the run, or the job as failed.
void Farm::lose_member(std::int32_t m, JobOutcome outcome) {
  Member& x = member(m);
  if (x.lost) return;
  const TaskId tid = x.tid;
  x.lost = true;
  --living_;
  if (x.held == 0) --free_;
  if (outcome == JobOutcome::lost) {
    records::print(records::kTrace, "LOST member", m, " task", tid, " job",
                   x.held == 0 ? 0 : client_->job_number(held_slot(m, 0)));
  }
  // Each job it computes (one, or those of its chunk) is lost once.
  bool stopped = false;
  for (std::int32_t i = 0; i < x.held; ++i) {
    const Slot slot = held_slot(m, i);
    Job& j = job(slot);
    const bool counts = j.state == JobState::out;
    if (counts && j.nlost_on < kMaxJobLosses &&
        std::find(j.lost_on.begin(), j.lost_on.begin() + j.nlost_on, m) ==
            j.lost_on.begin() + j.nlost_on) {
      j.lost_on[static_cast<std::size_t>(j.nlost_on++)] = m;
    }
    const bool gives_up = counts && j.losses + 1 >= kMaxJobLosses;
    end_attempt(m, i, gives_up && policy_.failed_return ? JobOutcome::failed : outcome);
    if (!counts) continue;
    ++j.losses;
    if (gives_up && policy_.failed_return) {
      j.state = JobState::answered;
      --unanswered_;
      client_->failed(slot);
      maybe_free(slot);
    } else if (gives_up) {
      static_assert(kMaxJobLosses == 3, "the record below names the number of losses");
      const std::int32_t number = client_->job_number(slot);
      fail(StatusCode::job_lost,
           "job " + std::to_string(number) + " was lost with its worker " +
               std::to_string(kMaxJobLosses) + " times",
           "ERROR x_cque_c: job lost with its worker 3 times, job=", number);
      stopped = true;
    } else if (j.copies == 0) {
      put_back(slot);
    }
  }
  if (x.held > 0) work_done(m);
  if (stopped) return;
  // A worker that ended before its first result may have said why, in a
  // note or on its standard error: then every replacement would end the
  // same way.
  if (outcome == JobOutcome::lost && policy_.ask_worker_notes && !x.answered) {
    std::optional<Status> said = worker_note_status(tid);
    if (!said) said = worker_words_status(tid);
    if (said) {
      fail(StatusCode::worker_environment, said->message());
      return;
    }
  }
  if (outcome != JobOutcome::timeout) replace(m);
}

// How many waiting jobs member `m` takes in one message: one, or for a
// member that takes chunks its share of the jobs without result.
std::int32_t Farm::share_for(std::int32_t m) const {
  const std::int32_t most = member(m).most;
  if (most <= 1 || living_ <= 0) return 1;
  const std::int64_t share = (unanswered_ + living_ - 1) / living_;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(share, 1, most));
}

// Sends member `m` the `count` jobs put into its held_slots_ (one as a
// single job, more as a chunk). Returns false, with the member counted as
// lost, when they could not be sent: the member holds no job then, so the
// jobs wait for another member and are not counted as lost with a worker.
bool Farm::send_work(std::int32_t m, std::int32_t count) {
  const TaskId tid = member(m).tid;
  std::int32_t status = 0;
  if (count == 1) {
    status = send_job_message(tid, msgtype_, client_->input(held_slot(m, 0)));
  } else {
    const auto k = static_cast<std::int32_t>(client_->input(held_slot(m, 0)).size());
    status = send_chunk_message(tid, count, k,
                                [&](std::int32_t i) { return client_->input(held_slot(m, i)); });
  }
  if (status < 0) {
    for (std::int32_t i = 0; i < count; ++i) {
      if (job(held_slot(m, i)).state == JobState::waiting) put_back(held_slot(m, i));
    }
    records::print(records::kTrace, "SEND failed, member", m, " task", tid, " job",
                   client_->job_number(held_slot(m, 0)), " info=", status);
    lose_member(m, JobOutcome::lost);
    return false;
  }
  Member& x = member(m);
  x.held = count;
  x.chunked = count > 1;
  ++running_;
  --free_;
  x.since = now_ms();
  x.due = deadline_of(x);
  link_running(m);
  for (std::int32_t i = 0; i < count; ++i) {
    Job& j = job(held_slot(m, i));
    j.state = JobState::out;
    ++j.copies;
    held_attempt(m, i) = ++j.attempts;
    client_->started(held_slot(m, i), m, tid, held_attempt(m, i));
  }
  return true;
}

// When the jobs member `x` holds since `x.since` are overdue: after their
// job timeouts, and the start-up time while its task has not said that it
// is up; `since` without a job timeout.
Millis Farm::deadline_of(const Member& x) const {
  if (policy_.job_timeout_ms <= 0) return x.since;
  Millis due = x.since + Millis{x.held} * policy_.job_timeout_ms;
  if (!x.up && !no_word_of_start_) due += policy_.startup_ms;
  return due;
}

// A result came from a task that had not said that it is up: the workers
// are classic ones that never say it, and the jobs of the members not up
// lose their start-up time.
void Farm::no_word_of_start() {
  if (no_word_of_start_ || policy_.startup_ms <= 0) return;
  no_word_of_start_ = true;
  for (std::int32_t m = first_running_; m >= 0; m = member(m).next) {
    if (!member(m).up) member(m).due = deadline_of(member(m));
  }
  rebuild_running();
}

// Member `m`'s task has said that it is up: the time of the jobs it holds
// runs from now, its start not counted against them.
void Farm::member_up(std::int32_t m) {
  Member& x = member(m);
  if (x.up) return;
  x.up = true;
  if (x.held == 0 || policy_.startup_ms <= 0) return;
  unlink_running(m);
  x.since = now_ms();
  x.due = deadline_of(x);
  link_running(m);
}

// The run time past which a job is a straggler, or -1 while there is none
// (no factor, or fewer than 5 jobs done).
Millis Farm::straggler_limit() const {
  if (policy_.straggler_factor <= 0.0 || median_.count() < kJobsBeforeStragglers) return -1;
  const auto limit =
      static_cast<Millis>(policy_.straggler_factor * static_cast<double>(median_.middle()));
  return std::max(limit, kLeastStragglerMs);
}

// The member whose attempt, the only one of its job, has run longest past
// the straggler limit at `now`, or -1.
std::int32_t Farm::straggling_member(Millis now) const {
  const Millis limit = straggler_limit();
  if (limit < 0) return -1;
  for (std::int32_t m = first_running_; m >= 0; m = member(m).next) {
    const Member& x = member(m);
    if (x.held != 1) continue;  // a chunk's jobs are not copied
    const Job& j = job(held_slot(m, 0));
    if (j.state != JobState::out || j.copies > 1) continue;
    // Single jobs in the order they went out: the later ones ran shorter.
    return now - x.since > limit ? m : -1;
  }
  return -1;
}

// Gives waiting jobs to the living members that compute none, in index
// order; when no job waits, a free member takes a copy of a straggler. A
// member whose job could not be sent and that was replaced is tried again
// (each such turn uses up one of the replacements the policy allows).
void Farm::dispatch_to_free_members() {
  scratch_members_.clear();
  while (!fault_ && !free_heap_.empty()) {
    if (waiting_ == 0 && straggler_limit() < 0) break;
    std::pop_heap(free_heap_.begin(), free_heap_.end(), std::greater<>());
    const std::int32_t m = free_heap_.back();
    free_heap_.pop_back();
    member(m).queued_free = false;
    if (member(m).lost || member(m).held > 0) continue;
    std::int32_t count = 1;
    const bool copy = waiting_ == 0;
    if (copy) {
      const std::int32_t holder = straggling_member(now_ms());
      if (holder < 0) {
        scratch_members_.push_back(m);
        break;
      }
      held_slot(m, 0) = held_slot(holder, 0);
    } else {
      const Slot first = pop_waiting_for(m);
      if (first == kNoSlot) {
        scratch_members_.push_back(m);
        continue;
      }
      held_slot(m, 0) = first;
      // A chunk takes the next waiting jobs of the same size. A job lost
      // before goes out alone: a job that ends its workers costs the jobs
      // of its first chunk one loss each, not every loss it may have.
      const std::int32_t share = job(first).losses > 0 ? 1 : share_for(m);
      const std::size_t k = client_->input(first).size();
      while (count < share) {
        const Slot next = pop_waiting_for(m);
        if (next == kNoSlot) break;
        if (client_->input(next).size() != k || job(next).losses > 0) {
          put_back(next);
          break;
        }
        held_slot(m, count++) = next;
      }
    }
    if (!send_work(m, count)) continue;
    if (copy) {
      records::print(records::kTrace, "COPY of job", client_->job_number(held_slot(m, 0)),
                     " to member", m, " task", member(m).tid);
    }
  }
  for (const std::int32_t m : scratch_members_) make_free(m);
}

// Counts every member whose loss has been reported and is not counted yet,
// those of one report in index order.
void Farm::take_losses() {
  if (inbox_.losses.empty()) return;
  std::vector<LostMember> batch;
  batch.swap(inbox_.losses);
  std::stable_sort(batch.begin(), batch.end(),
                   [](const LostMember& a, const LostMember& b) { return a.member < b.member; });
  for (const LostMember& lost : batch) {
    if (fault_) break;
    const Member& x = member(lost.member);
    if (x.tid == lost.tid && !x.lost) lose_member(lost.member, JobOutcome::lost);
  }
  // The vector goes back, so that its room is kept.
  batch.clear();
  if (inbox_.losses.empty()) inbox_.losses.swap(batch);
}

// Stops every living member whose attempt has run past the job timeout.
// Its replacement waits until the end of the killed task is reported: a
// host whose daemon does not answer (cut off from the virtual machine, not
// yet noticed by PVM) would hold a spawn request there for minutes.
void Farm::stop_overdue(Millis now) {
  if (policy_.job_timeout_ms <= 0) return;
  scratch_members_.clear();
  for (std::int32_t m = first_running_; m >= 0 && now >= member(m).due; m = member(m).next) {
    scratch_members_.push_back(m);
  }
  std::sort(scratch_members_.begin(), scratch_members_.end());
  for (const std::int32_t m : scratch_members_) {
    if (fault_) break;
    Member& x = member(m);
    if (x.lost || x.held == 0) continue;
    const TaskId tid = x.tid;
    records::print(records::kTrace, "TIMEOUT member", m, " task", tid, " job",
                   client_->job_number(held_slot(m, 0)));
    end_task(tid);
    x.killed = tid;
    x.killed_at = now;
    if (!x.in_killed) {
      x.in_killed = true;
      killed_.push_back(m);
    }
    lose_member(m, JobOutcome::timeout);
  }
}

// Replaces the members whose killed task's end has been reported by now.
// One whose end is not reported within kConfirmMs leaves its host shunned
// for new tasks ("NO ANSWER from the host of task" <tid>) and is replaced
// elsewhere.
void Farm::replace_killed(Millis now) {
  if (killed_.empty()) return;
  std::sort(killed_.begin(), killed_.end());
  std::vector<std::int32_t> due;
  for (const std::int32_t m : killed_) {
    const Member& x = member(m);
    if (x.killed != 0 && !task_lost(x.killed) && now - x.killed_at < kConfirmMs) continue;
    due.push_back(m);
  }
  for (const std::int32_t m : due) {
    Member& x = member(m);
    if (x.killed != 0 && !task_lost(x.killed)) {
      records::print(records::kTrace, "NO ANSWER from the host of task", x.killed);
      client_->shun_host_of(x.killed);
    }
    x.killed = 0;
    x.in_killed = false;
    killed_.erase(std::find(killed_.begin(), killed_.end(), m));
    replace(m);
  }
}

// The master was held up outside a receive from `from` until `until` (a
// spawn or a kill waits for the daemons; while a host is cut off they may
// answer nothing for a minute or more, and deliver nothing either): the
// clocks of the attempts running and of the waits for a killed task's end
// that began before are moved on by that time, so that what the master
// could not see is not counted against a worker. Shorter hold-ups count.
void Farm::postpone_deadlines(Millis from, Millis until) {
  const Millis held = until - from;
  if (held < kHeldUpMs) return;
  bool moved = false;
  for (std::int32_t m = first_running_; m >= 0; m = member(m).next) {
    Member& x = member(m);
    if (x.since <= from) {
      x.since += held;
      x.due += held;
      moved = true;
    }
  }
  for (const std::int32_t m : killed_) {
    Member& x = member(m);
    if (x.killed != 0 && x.killed_at <= from) x.killed_at += held;
  }
  if (moved) rebuild_running();
}

// The time of the next deadline of the run (a running attempt's timeout,
// the moment it becomes a straggler while a member is free, the end of the
// wait for a killed task's end), or -1 when there is none.
Millis Farm::earliest_deadline() const {
  Millis at = -1;
  const auto consider = [&](Millis t) {
    if (at < 0 || t < at) at = t;
  };
  if (policy_.respawn) {
    for (const std::int32_t m : killed_) {
      if (member(m).killed != 0) consider(member(m).killed_at + kConfirmMs);
    }
  }
  if (policy_.job_timeout_ms > 0 && first_running_ >= 0) consider(member(first_running_).due);
  // Copies are made only while no job waits.
  if (waiting_ == 0 && free_ > 0) {
    const Millis limit = straggler_limit();
    for (std::int32_t m = first_running_; limit >= 0 && m >= 0; m = member(m).next) {
      if (member(m).held != 1) continue;
      const Job& j = job(held_slot(m, 0));
      if (j.state != JobState::out || j.copies > 1) continue;
      consider(member(m).since + limit + 1);
      break;
    }
  }
  return at;
}

void Farm::refuse_result(ResultFault fault, std::int32_t m, TaskId source, std::int32_t count) {
  if (fault_) return;
  fault_.status = Status(StatusCode::bad_result, result_fault_message(fault, m, source, count));
  fault_.record = result_fault_record(waiter_, fault, m, source, count);
}

// Files the result in the active receive buffer, with tag `tag`, from
// member `m`'s task `source`, under the job the member computes (a chunk's
// results under its jobs; a message with kChunkTag from a member that
// holds no chunk is its offer to take chunks); a result of a lost member,
// or of a job answered by another attempt, is ignored, one that matches no
// outstanding job raises the trap.
void Farm::take_result(std::int32_t m, TaskId source, std::int32_t tag) {
  Member& x = member(m);
  const bool chunk_message = chunk_tag() != 0 && tag == chunk_tag() && tag != msgtype_;
  if (x.lost) {
    if (!chunk_message || x.chunked) {
      records::print(records::kTrace, "LATE result ignored, member", m, " task", source);
    }
    return;
  }
  if (chunk_message && !x.chunked) return take_offer(m, source);
  std::int32_t who = 0;
  if (!read_member_index(who)) return refuse_result(ResultFault::no_member_index, m, source, 0);
  client_->result_index(who);
  const std::int32_t expected = block_ > 0 ? m % block_ : m;
  if (who != expected || x.held == 0 || x.chunked != chunk_message) {
    const std::string message = "member " + std::to_string(m) + " (task " + std::to_string(source) +
                                ") sent a result for no job it holds";
    if (waiting_ > 0) {
      return fail(StatusCode::bad_result, message, "ERROR TRAP1: x_cdat_c k=", client_->trap_k());
    }
    return fail(StatusCode::bad_result, message, "ERROR TRAP2: x_cdat_c who=", who);
  }
  if (!x.up) {
    x.up = true;
    if (!chunk_message) no_word_of_start();
  }
  if (chunk_message) return take_chunk(m, source);
  const Slot slot = held_slot(m, 0);
  Job& j = job(slot);
  if (j.state == JobState::cancelled) {
    end_attempt(m, 0, JobOutcome::cancelled);
    return work_done(m);
  }
  if (j.state == JobState::answered) {
    records::print(records::kTrace, "LATE result ignored, member", m, " task", source);
    end_attempt(m, 0, JobOutcome::late);
    return work_done(m);
  }
  std::int32_t count = 0;
  if (!unpack(count)) return refuse_result(ResultFault::no_count, m, source, 0);
  if (count < 0 || count > kBufferValues) {
    return refuse_result(ResultFault::count_outside, m, source, count);
  }
  std::span<double> into;
  if (const ResultFault fault = client_->place(slot, count, into); fault != ResultFault::none) {
    return refuse_result(fault, m, source, count);
  }
  if (!unpack(into)) return refuse_result(ResultFault::values_missing, m, source, count);
  client_->filed(slot, count);
  j.state = JobState::answered;
  --unanswered_;
  if (policy_.chunk > 1 && x.most == 1 && !x.answered) client_->takes_single_jobs(m, source);
  x.answered = true;
  if (policy_.straggler_factor > 0.0) median_.add(now_ms() - x.since);
  end_attempt(m, 0, JobOutcome::done);
  work_done(m);
}

// Takes member `m`'s offer to take chunks: its index and the most jobs it
// takes in one message.
void Farm::take_offer(std::int32_t m, TaskId source) {
  std::int32_t who = 0;
  std::int32_t most = 0;
  if (!read_member_index(who) || !unpack(most) || most < 1) {
    return fail_for(StatusCode::bad_result,
                    "member " + std::to_string(m) + " (task " + std::to_string(source) +
                        ") sent an offer to take chunks that is not one",
                    "chunk offer unreadable, member", m, " task", source);
  }
  member(m).most = std::min(most, policy_.chunk);
  member_up(m);
}

// Files the results of the chunk member `m` computes, job by job in the
// chunk's order: a job cancelled meanwhile has its values passed over.
void Farm::take_chunk(std::int32_t m, TaskId source) {
  Member& x = member(m);
  std::int32_t n = 0;
  if (!unpack(n)) return refuse_result(ResultFault::no_count, m, source, 0);
  if (n != x.held) {
    return fail_for(StatusCode::bad_result,
                    "member " + std::to_string(m) + " (task " + std::to_string(source) +
                        ") answered a chunk of " + std::to_string(x.held) + " jobs with " +
                        std::to_string(n) + " results",
                    "chunk answered with n=", n, ", member", m, " task", source);
  }
  const Millis took = now_ms() - x.since;
  for (std::int32_t i = 0; i < n; ++i) {
    const Slot slot = held_slot(m, i);
    Job& j = job(slot);
    std::int32_t count = 0;
    if (!unpack(count)) return refuse_result(ResultFault::no_count, m, source, 0);
    if (count < 0 || count > kBufferValues) {
      return refuse_result(ResultFault::count_outside, m, source, count);
    }
    if (j.state != JobState::out) {
      // Cancelled while in the chunk.
      skipped_.resize(static_cast<std::size_t>(kBufferValues));
      if (!unpack(std::span<double>(skipped_.data(), static_cast<std::size_t>(count)))) {
        return refuse_result(ResultFault::values_missing, m, source, count);
      }
      end_attempt(m, i, j.state == JobState::cancelled ? JobOutcome::cancelled : JobOutcome::late);
      continue;
    }
    std::span<double> into;
    if (const ResultFault fault = client_->place(slot, count, into); fault != ResultFault::none) {
      return refuse_result(fault, m, source, count);
    }
    if (!unpack(into)) return refuse_result(ResultFault::values_missing, m, source, count);
    client_->filed(slot, count);
    j.state = JobState::answered;
    --unanswered_;
    end_attempt(m, i, JobOutcome::done);
    if (fault_) return;
  }
  x.answered = true;
  if (policy_.straggler_factor > 0.0) median_.add(took / n);
  work_done(m);
}

void Farm::stop_losing_copies() {
  scratch_members_.clear();
  for (std::int32_t m = first_running_; m >= 0; m = member(m).next) {
    const Member& x = member(m);
    if (x.held == 1 && job(held_slot(m, 0)).state == JobState::answered) {
      scratch_members_.push_back(m);
    }
  }
  std::sort(scratch_members_.begin(), scratch_members_.end());
  const std::vector<std::int32_t> stopping = scratch_members_;
  for (const std::int32_t m : stopping) {
    if (fault_) break;
    Member& x = member(m);
    const TaskId tid = x.tid;
    records::print(records::kTrace, "LATE attempt stopped, member", m, " task", tid, " job",
                   client_->job_number(held_slot(m, 0)));
    end_task(tid);
    x.lost = true;
    --living_;
    x.killed = tid;
    x.killed_at = now_ms();
    if (!x.in_killed) {
      x.in_killed = true;
      killed_.push_back(m);
    }
    end_attempt(m, 0, JobOutcome::late);
    work_done(m);
  }
}

bool Farm::can_go_on() const {
  return running_ > 0 || (policy_.respawn && !killed_.empty());
}

void Farm::no_member_left(std::int64_t left) {
  std::string why;
  if (policy_.respawn && *replacements_ >= policy_.max_replacements) {
    why = " (the " + std::to_string(policy_.max_replacements) +
          " replacements of lost workers allowed are used up)";
  }
  fail(StatusCode::no_worker_left,
       "no worker is left while " + std::to_string(left) + " jobs have no result" + why,
       "ERROR x_cque_c: no member left, jobs without result=",
       static_cast<std::int32_t>(std::min<std::int64_t>(left, INT32_MAX)));
}

void Farm::dispatch(bool fresh_start) {
  if (fresh_start) {
    // Time spent outside the engine since an earlier run is not counted
    // against a killed task's end.
    const Millis start = now_ms();
    for (const std::int32_t m : killed_) member(m).killed_at = start;
  }
  take_losses();
  dispatch_to_free_members();
}

void Farm::step(Millis most_ms) {
  if (fault_) return;
  take_losses();
  if (fault_) return;
  Millis wait = -1;
  const Millis due = earliest_deadline();
  if (due >= 0) wait = std::max<Millis>(due - now_ms(), 1);
  const std::int32_t tick_ms = client_->tick_ms();
  if (tick_ms > 0 && (wait < 0 || tick_ms < wait)) wait = tick_ms;
  if (most_ms >= 0 && (wait < 0 || most_ms < wait)) wait = most_ms;
  const std::int32_t timeout = wait < 0 ? 0
                               : wait == 0
                                   ? kArrivedOnly
                                   : static_cast<std::int32_t>(std::min<Millis>(wait, INT32_MAX));
  Received got = await(waiter_, -1, msgtype_, timeout, chunk_tag());
  const Millis woke = now_ms();
  Millis now = woke;
  // After a message the engine takes the next one at its next wait: it
  // looks for more at once only when a deadline is due, so that whatever
  // else came while the master was held up (a spawn or a kill waits for
  // the daemons, minutes while a host is cut off), or just as a wait
  // ended, is taken before any deadline is judged: a result that came in
  // time is never taken for an overdue one.
  for (;;) {
    if (got.kind == Arrival::failed) {
      return fail_for(StatusCode::receive_failed,
                      "a receive failed (PVM status " + std::to_string(got.status) +
                          "): the virtual machine may be gone",
                      "receive failed, info=", got.status);
    }
    if (got.kind == Arrival::loss) {
      take_losses();
    } else if (got.kind == Arrival::message) {
      take_result(got.member, got.source, got.tag);
    }
    if (fault_) return;
    // The deadlines are judged as of this moment.
    now = now_ms();
    const Millis next = earliest_deadline();
    if (next < 0 || next > now) break;
    got = await(waiter_, -1, msgtype_, kArrivedOnly, chunk_tag());
    if (got.kind == Arrival::none) break;
  }
  // A loss taken above may have started a replacement.
  postpone_deadlines(woke, now);
  stop_overdue(now);
  replace_killed(now);
  postpone_deadlines(now, now_ms());
  dispatch_to_free_members();
  if (!client_->tick() && !fault_) fail(StatusCode::file_failed, client_->problem().message());
}

}  // namespace communicate
