// The job queue and the stop notice.
//
// x_cque_c hands jobs 1 .. ipsz to the members of a group, at most one
// outstanding job per member: the first round gives one job to each member
// in index order, every result brings its member the next job while jobs
// remain, and the queue returns once every job has its result. Job m's input
// is r8_frm_p positions (m-1)*snd_c+1 .. m*snd_c; its result goes to
// r8_frm_c positions (m-1)*c+1 .. m*c, with c the count of that result. A
// result is tied to its job by its sender: the member whose task id sent it
// (pvm_bufinfo), which must also be the member index inside the result.
//
// Lost members. Before the first job goes out the queue asks PVM to report
// the end of every member and the deletion of its host (kLossTag,
// receive.h), and every receive takes a result or such a report; results
// from tasks that are not members, and loss reports that do not come from a
// daemon about a watched task, are ignored with a record on channel 1. A
// member counts as lost once, whatever the number of reports; the queue then
// writes "LOST member" <index> " task" <tid> " job" <job> on channel 1 (job
// 0 when it held none, so a member lost after its last result costs
// nothing), and its job goes back to the queue: to the next living member
// that is free, else to the next member that returns a result; a member
// index that has lost a job takes it again only when every other living
// member has lost it too (so a replacement does not take the very job its
// predecessor died or timed out on). Waiting jobs
// go out lowest number first, so a run without losses sends job k to
// member k-1 at first and then the next job to whichever member answers. A result from a lost
// member is never filed (its job may already be handed on and answered): it leaves "LATE result
// ignored, member" <index> " task" <tid> on channel 1.
//
// Stalls and replacements, as State::queue_policy asks (all off by default):
// - job_timeout_ms: an attempt that has run that long gets its worker killed
//   (end_task) and counts like a loss of the member, with the record
//   "TIMEOUT member" <index> " task" <tid> " job" <job> instead of the LOST
//   one. Its replacement waits for the daemon's report that the killed task
//   has ended; without one within 3 s the host is taken for cut off ("NO
//   ANSWER from the host of task" <tid>) and gets no new task, since a spawn
//   there would wait for minutes, until PVM gives the host up.
// - straggler_factor: once 5 jobs are done, a member that is free while no
//   job waits is given a second copy of the job whose only attempt has run
//   longest, when that is more than the factor times the median time of the
//   jobs done (never less than 1 s): "COPY of job" <job> " to member"
//   <index> " task" <tid>. The first result of the two is filed; the other
//   attempt's result leaves "LATE result ignored" and is not read. A copy is
//   never made of a copy. When the queue has every result, a member still
//   computing such an answered job is stopped (end_task): "LATE attempt
//   stopped, member" <index> " task" <tid> " job" <job>.
// - respawn: a lost or timed-out member is replaced (respawn.h) while fewer
//   than max_replacements have been made, and takes jobs like the others.
// The queue waits with a timed receive while a deadline or a tick is due,
// and blocks otherwise.
//
// Every error record of the queue goes to standard output, where the master's
// user looks: the trap records for a result that matches no outstanding job
// ("ERROR TRAP1: x_cdat_c k=" while jobs wait to go out, "ERROR TRAP2:
// x_cdat_c who=" once all are out; a member index outside the group, and one
// that is not its sender's, count as such a result), and the refusals of the
// reserved tag, of a job count outside 0..100, of job slices that pass the
// 10000 positions of r8_frm_p, of jobs for a group without members, of a
// result whose slot passes the 10000 positions of r8_frm_c, of a failed
// receive, of jobs left with no living member ("ERROR x_cque_c: no member
// left, jobs without result="), of a job lost with its worker kMaxJobLosses
// times ("ERROR x_cque_c: job lost with its worker 3 times, job="; a
// timeout counts too), and of a result that is not what a worker sends
// (read_result_values: a message that ends early, a count outside 0..10000,
// or a count other than that of the results filed before it, in this call
// or, for jobs marked in filed_before, rcv_c). After each of them the
// group's members are killed and the process stops with kErrorExit, so no
// worker is left waiting for a job.
//
// A job that cannot be sent (a failed pvm_initsend, pack or pvm_send) would
// leave the queue waiting for a result that never comes: the member counts
// as lost at once ("SEND failed, member" <index> " task" <tid> " job" <job>
// " info=" <status>, then its LOST record with job 0) and the job goes to
// the next free living member. Such a job is not counted as lost with its
// worker.
//
// The stop notices of x_skflg_c leave the task before it ends, at the latest
// when the process exits (flush_sends_before_exit): the master usually ends
// right after them, once it has printed its results. A notice that cannot be
// sent leaves a record and costs nothing else: the member ends when its
// master does.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

#include "communicate/communicate.h"
#include "internal/groups.h"
#include "internal/job_queue.h"
#include "internal/master_side.h"
#include "internal/receive.h"
#include "internal/respawn.h"
#include "internal/run_aids.h"
#include "internal/state.h"
#include "records/channels.h"

namespace communicate {
namespace {

constexpr std::int32_t kNotSent = -1;   // job waiting to go out (first time or again)
constexpr std::int32_t kReceived = -2;  // result received
constexpr std::int32_t kOut = 0;        // job out on one member or two

constexpr std::int32_t kJobsBeforeStragglers = 5;  // jobs done before a copy is made
constexpr std::int64_t kLeastStragglerMs = 1000;   // a job is no straggler before this
constexpr std::int64_t kConfirmMs = 3000;          // wait for a killed task's end report
constexpr std::int64_t kHeldUpMs = 500;            // a hold-up outside a receive that counts

Millis now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

template <class T>
using PerJob = Positions<T, kMaxJobs, 1>;

// The working state of one run of the queue.
struct Queue {
  std::int32_t msgtype = 0;
  procinfo* group = nullptr;
  Waiter waiter;  // names the operation x_cque_c in its records
  QueuePolicy policy;
  MemberStates* members = nullptr;  // lost, killed and killed_at per member
  std::int32_t ipsz = 0;
  std::int32_t result_count = -1;       // count of the results filed (-1: none yet)
  PerJob<std::int32_t> jobline;         // per job: kNotSent, kOut, kReceived
  PerJob<std::int32_t> losses;          // per job: times lost with its worker
  PerJob<std::int32_t> attempts;        // per job: times it went out
  PerJob<std::uint64_t> lost_on;        // per job: bit i set once it was lost on member i
  PerMember<std::int32_t> running;      // per member: the job it computes, 0 none
  PerMember<std::int32_t> attempt;      // per member: which attempt of that job
  PerMember<Millis> since;              // per member: when that attempt went out
  std::array<Millis, kMaxJobs> took{};  // run times of the jobs done, in order
  std::int32_t done = 0;                // entries of `took`
  QueueFault fault;                     // what stopped the run, once something did

  std::int32_t& lost(std::int32_t member) { return members->lost[member]; }
  std::int32_t lost(std::int32_t member) const { return members->lost[member]; }
};

// Number of jobs 1 .. ipsz whose jobline entry `holds` says yes to.
template <class Holds>
std::int32_t count_jobs(const Queue& q, Holds holds) {
  std::int32_t n = 0;
  for (std::int32_t k = 1; k <= q.ipsz; ++k) n += holds(q.jobline[k]) ? 1 : 0;
  return n;
}

std::int32_t received_jobs(const Queue& q) {
  return count_jobs(q, [](std::int32_t v) { return v == kReceived; });
}

// Number of members computing job `job`.
std::int32_t copies_running(const Queue& q, std::int32_t job) {
  std::int32_t n = 0;
  for (std::int32_t i = 0; i < q.group->nproc; ++i) n += q.running[i] == job ? 1 : 0;
  return n;
}

// True while some member computes a job.
bool any_running(const Queue& q) {
  for (std::int32_t i = 0; i < q.group->nproc; ++i) {
    if (q.running[i] != 0) return true;
  }
  return false;
}

// Ends the run with `stop`: the record made of `items` (none: no record)
// and the sentence `message`. Only the first fault counts.
template <class... Items>
void fail(Queue& q, QueueStop stop, std::string message, const Items&... items) {
  if (q.fault) return;
  q.fault.stop = stop;
  if constexpr (sizeof...(Items) > 0) q.fault.record = record_text(items...);
  q.fault.message = std::move(message);
}

// The same for a record "ERROR x_cque_c: " followed by `items`.
template <class... Items>
void fail_for(Queue& q, QueueStop stop, std::string message, const Items&... items) {
  fail(q, stop, std::move(message), "ERROR ", q.waiter.operation, ": ", items...);
}

// Tells the hooks and the run aids that the attempt of member `member`
// ended with `outcome`; the member computes nothing afterwards.
void attempt_ended(Queue& q, std::int32_t member, JobOutcome outcome) {
  const std::int32_t job = q.running[member];
  q.running[member] = 0;
  const TaskId tid = q.group->tids[member];
  const QueueHooks& hooks = state().queue_hooks;
  if (hooks.job_ended != nullptr) hooks.job_ended(job, member, tid, q.attempt[member], outcome);
  if (!aids_job_ended(job, member, tid, q.attempt[member], outcome)) {
    fail(q, QueueStop::aids_failed, aids_problem());
  }
}

// The lowest-numbered job waiting to go out, or 0.
std::int32_t waiting_job(const Queue& q) {
  for (std::int32_t k = 1; k <= q.ipsz; ++k) {
    if (q.jobline[k] == kNotSent) return k;
  }
  return 0;
}

std::uint64_t member_bit(std::int32_t member) {
  return std::uint64_t{1} << member;
}

// True when job `job` was lost on member `member` while another living
// member has not lost it yet: that one takes it.
bool better_elsewhere(const Queue& q, std::int32_t job, std::int32_t member) {
  if ((q.lost_on[job] & member_bit(member)) == 0) return false;
  for (std::int32_t i = 0; i < q.group->nproc; ++i) {
    if (i != member && q.lost(i) == 0 && (q.lost_on[job] & member_bit(i)) == 0) return true;
  }
  return false;
}

// The lowest-numbered waiting job for `member`: jobs lost on this member
// index (on its task, or on the task it replaced) go to another member
// when there is one, so that a slow or broken place does not take the same
// job again and again.
std::int32_t waiting_job_for(const Queue& q, std::int32_t member) {
  for (std::int32_t k = 1; k <= q.ipsz; ++k) {
    if (q.jobline[k] == kNotSent && !better_elsewhere(q, k, member)) return k;
  }
  return 0;
}

// Puts a new task in the place of lost member `member`, when the policy
// asks for it and allows one more.
void replace(Queue& q, std::int32_t member) {
  State& s = state();
  if (!q.policy.respawn || s.replacements >= q.policy.max_replacements) return;
  const TaskId old = q.group->tids[member];
  const std::optional<Replacement> r = replace_member(*q.group, member, q.policy.tids_tag);
  if (!r) return;
  q.lost(member) = 0;
  const QueueHooks& hooks = s.queue_hooks;
  if (hooks.member_replaced != nullptr) hooks.member_replaced(member, old, r->tid, r->host);
  aids_member_replaced(member, r->tid, r->host);
}

// Counts member `member` as lost: its attempt ends with `outcome`, its job
// waits again unless it is answered or out on another member, and the
// member is replaced when the policy says so (a timed-out member once the
// end of its task is reported, see stop_overdue). The job counts as lost
// with its worker.
void lose_member(Queue& q, std::int32_t member, JobOutcome outcome) {
  q.lost(member) = 1;
  const std::int32_t job = q.running[member];
  if (outcome == JobOutcome::lost) {
    records::print(records::kTrace, "LOST member", member, " task", q.group->tids[member], " job",
                   job);
  }
  if (job != 0) {
    q.lost_on[job] |= member_bit(member);
    attempt_ended(q, member, outcome);
    if (q.jobline[job] == kOut && copies_running(q, job) == 0) q.jobline[job] = kNotSent;
    static_assert(kMaxJobLosses == 3, "the record below names the number of losses");
    if (q.jobline[job] != kReceived && ++q.losses[job] >= kMaxJobLosses) {
      fail(q, QueueStop::job_lost,
           "job " + std::to_string(job) + " was lost with its worker " +
               std::to_string(kMaxJobLosses) + " times",
           "ERROR x_cque_c: job lost with its worker 3 times, job=", job);
      return;
    }
  }
  if (outcome != JobOutcome::timeout) replace(q, member);
}

// Sends job `job` (go flag 1, snd_c, its slice of r8_frm_p) to `member`.
// Returns false, with the member counted as lost, when it could not be sent:
// the member holds no job then, so the job waits for another member and is
// not counted as lost with a worker.
bool send_job(Queue& q, std::int32_t member, std::int32_t job) {
  const std::int32_t status = send_slice(*q.group, member, q.msgtype, 1, job - 1);
  if (status < 0) {
    records::print(records::kTrace, "SEND failed, member", member, " task", q.group->tids[member],
                   " job", job, " info=", status);
    lose_member(q, member, JobOutcome::lost);
    return false;
  }
  q.jobline[job] = kOut;
  q.running[member] = job;
  q.attempt[member] = ++q.attempts[job];
  q.since[member] = now_ms();
  const TaskId tid = q.group->tids[member];
  const QueueHooks& hooks = state().queue_hooks;
  if (hooks.job_started != nullptr) hooks.job_started(job, member, tid, q.attempt[member]);
  aids_job_started(job, member, tid, q.attempt[member]);
  return true;
}

// The run time past which a job is a straggler, or -1 while there is none
// (no factor, or fewer than 5 jobs done).
Millis straggler_limit(const Queue& q) {
  if (q.policy.straggler_factor <= 0.0 || q.done < kJobsBeforeStragglers) return -1;
  std::array<Millis, kMaxJobs> sorted = q.took;
  const auto middle = sorted.begin() + q.done / 2;
  std::nth_element(sorted.begin(), middle, sorted.begin() + q.done);
  const auto limit = static_cast<Millis>(q.policy.straggler_factor * static_cast<double>(*middle));
  return std::max(limit, kLeastStragglerMs);
}

// The job whose only attempt has run longest past the straggler limit at
// `now`, or 0.
std::int32_t straggling_job(const Queue& q, Millis now) {
  const Millis limit = straggler_limit(q);
  if (limit < 0) return 0;
  std::int32_t job = 0;
  Millis longest = limit;
  for (std::int32_t i = 0; i < q.group->nproc; ++i) {
    const std::int32_t j = q.running[i];
    if (j == 0 || q.jobline[j] != kOut || copies_running(q, j) > 1 || now - q.since[i] <= longest) {
      continue;
    }
    job = j;
    longest = now - q.since[i];
  }
  return job;
}

// Gives waiting jobs to the living members that compute none, in index
// order; when no job waits, a free member takes a copy of a straggler. A
// member whose job could not be sent and that was replaced is tried again
// (each such turn uses up one of the replacements the policy allows).
void dispatch_to_free_members(Queue& q) {
  for (std::int32_t i = 0; i < q.group->nproc && !q.fault; ++i) {
    if (q.lost(i) != 0 || q.running[i] != 0) continue;
    std::int32_t job = waiting_job_for(q, i);
    const bool copy = job == 0 && waiting_job(q) == 0;
    if (copy) job = straggling_job(q, now_ms());
    if (job == 0) continue;
    if (!send_job(q, i, job)) {
      if (q.lost(i) == 0) --i;
      continue;
    }
    if (copy) {
      records::print(records::kTrace, "COPY of job", job, " to member", i, " task",
                     q.group->tids[i]);
    }
  }
}

// Counts every member whose loss has been reported and is not counted yet.
void take_losses(Queue& q) {
  for (std::int32_t i = 0; i < q.group->nproc && !q.fault; ++i) {
    if (q.lost(i) == 0 && task_lost(q.group->tids[i])) lose_member(q, i, JobOutcome::lost);
  }
}

// Stops every living member whose attempt has run past the job timeout.
// Its replacement waits until the end of the killed task is reported: a
// host whose daemon does not answer (cut off from the virtual machine, not
// yet noticed by PVM) would hold a spawn request there for minutes.
void stop_overdue(Queue& q, Millis now) {
  if (q.policy.job_timeout_ms <= 0) return;
  for (std::int32_t i = 0; i < q.group->nproc && !q.fault; ++i) {
    if (q.lost(i) != 0 || q.running[i] == 0 || now - q.since[i] < q.policy.job_timeout_ms) {
      continue;
    }
    const TaskId tid = q.group->tids[i];
    records::print(records::kTrace, "TIMEOUT member", i, " task", tid, " job", q.running[i]);
    end_task(tid);
    q.members->killed[i] = tid;
    q.members->killed_at[i] = now;
    lose_member(q, i, JobOutcome::timeout);
  }
}

// Replaces the members whose killed task's end has been reported by now.
// One whose end is not reported within kConfirmMs leaves its host shunned
// for new tasks ("NO ANSWER from the host of task" <tid>) and is replaced
// elsewhere.
void replace_killed(Queue& q, Millis now) {
  for (std::int32_t i = 0; i < q.group->nproc; ++i) {
    const TaskId tid = q.members->killed[i];
    if (tid == 0) continue;
    if (!task_lost(tid)) {
      if (now - q.members->killed_at[i] < kConfirmMs) continue;
      records::print(records::kTrace, "NO ANSWER from the host of task", tid);
      shun_host_of(tid);
    }
    q.members->killed[i] = 0;
    replace(q, i);
  }
}

// True while a killed member waits for its replacement.
bool replacement_pending(const Queue& q) {
  if (!q.policy.respawn) return false;
  for (std::int32_t i = 0; i < q.group->nproc; ++i) {
    if (q.members->killed[i] != 0) return true;
  }
  return false;
}

// The master was held up outside a receive from `from` until `until` (a
// spawn or a kill waits for the daemons; while a host is cut off they may
// answer nothing for a minute or more, and deliver nothing either): the
// clocks of the attempts running and of the waits for a killed task's end
// that began before are moved on by that time, so that what the master
// could not see is not counted against a worker. Shorter hold-ups count.
void postpone_deadlines(Queue& q, Millis from, Millis until) {
  const Millis held = until - from;
  if (held < kHeldUpMs) return;
  for (std::int32_t i = 0; i < q.group->nproc; ++i) {
    if (q.running[i] != 0 && q.since[i] <= from) q.since[i] += held;
    if (q.members->killed[i] != 0 && q.members->killed_at[i] <= from) {
      q.members->killed_at[i] += held;
    }
  }
}

// Milliseconds until the next deadline of a running attempt (its timeout,
// or the moment it becomes a straggler while a member is free), or -1 when
// there is none.
Millis next_deadline(const Queue& q, Millis now) {
  Millis next = -1;
  const auto consider = [&](Millis at) {
    const Millis wait = std::max<Millis>(at - now, 1);
    if (next < 0 || wait < next) next = wait;
  };
  // Copies are made only while no job waits.
  const Millis straggler = waiting_job(q) == 0 ? straggler_limit(q) : -1;
  bool member_free = false;
  for (std::int32_t i = 0; i < q.group->nproc; ++i) {
    member_free = member_free || (q.lost(i) == 0 && q.running[i] == 0);
  }
  for (std::int32_t i = 0; i < q.group->nproc; ++i) {
    if (q.members->killed[i] != 0 && q.policy.respawn)
      consider(q.members->killed_at[i] + kConfirmMs);
    if (q.lost(i) != 0 || q.running[i] == 0) continue;
    if (q.policy.job_timeout_ms > 0) consider(q.since[i] + q.policy.job_timeout_ms);
    if (straggler >= 0 && member_free && copies_running(q, q.running[i]) == 1) {
      consider(q.since[i] + straggler + 1);
    }
  }
  return next;
}

// Ends the run for a result of member `member` (task `source`) that is not
// what a worker sends.
void refuse_result_of(Queue& q, ResultFault fault, std::int32_t member, TaskId source,
                      std::int32_t count) {
  if (q.fault) return;
  q.fault.stop = QueueStop::bad_result;
  q.fault.record = result_fault_record(q.waiter, fault, member, source, count);
  q.fault.message = result_fault_message(fault, member, source, count);
}

// Files the result in the active receive buffer, from member task `source`,
// under the job its member computes; a result of a lost member, or of a job
// answered by another attempt, is ignored, one that matches no outstanding
// job raises the trap.
void take_result(Queue& q, TaskId source) {
  State& s = state();
  const std::int32_t sender = member_of(*q.group, source);
  if (q.lost(sender) != 0) {
    records::print(records::kTrace, "LATE result ignored, member", sender, " task", source);
    return;
  }
  std::int32_t who = 0;
  if (!read_member_index(who)) {
    return refuse_result_of(q, ResultFault::no_member_index, sender, source, 0);
  }
  s.who = who;

  const std::int32_t job = who == sender ? q.running[sender] : 0;
  if (job == 0) {
    const std::string message = "member " + std::to_string(sender) + " (task " +
                                std::to_string(source) + ") sent a result for no job it holds";
    if (waiting_job(q) != 0) {
      return fail(q, QueueStop::bad_result, message, "ERROR TRAP1: x_cdat_c k=", q.ipsz + 1);
    }
    return fail(q, QueueStop::bad_result, message, "ERROR TRAP2: x_cdat_c who=", who);
  }
  if (q.jobline[job] == kReceived) {
    records::print(records::kTrace, "LATE result ignored, member", sender, " task", source);
    attempt_ended(q, sender, JobOutcome::late);
    return;
  }
  std::int32_t count = 0;
  const ResultFault fault = read_result_values(job - 1, q.result_count, count);
  if (fault != ResultFault::none) return refuse_result_of(q, fault, sender, source, count);
  q.result_count = count;
  q.jobline[job] = kReceived;
  q.took[static_cast<std::size_t>(q.done++)] = now_ms() - q.since[sender];
  attempt_ended(q, sender, JobOutcome::done);
}

// Stops the members still computing jobs that are answered (the losing
// copies of stragglers) once the queue has every result. Such a member is
// replaced in a later run on the group, once the end of its task is
// reported, when the policy asks for replacements.
void stop_losing_copies(Queue& q) {
  for (std::int32_t i = 0; i < q.group->nproc && !q.fault; ++i) {
    if (q.lost(i) != 0 || q.running[i] == 0) continue;
    const TaskId tid = q.group->tids[i];
    records::print(records::kTrace, "LATE attempt stopped, member", i, " task", tid, " job",
                   q.running[i]);
    end_task(tid);
    q.lost(i) = 1;
    q.members->killed[i] = tid;
    q.members->killed_at[i] = now_ms();
    attempt_ended(q, i, JobOutcome::late);
  }
}

// Checks the call before any job goes out.
void check_call(Queue& q, const State& s) {
  if (q.msgtype == kLossTag) {
    return fail_for(q, QueueStop::bad_call,
                    "tag " + std::to_string(q.msgtype) + " is reserved for loss reports",
                    "tag reserved for loss reports, msgtype=", q.msgtype);
  }
  if (q.ipsz < 0 || q.ipsz > kMaxJobs) {
    return fail(q, QueueStop::bad_call,
                std::to_string(q.ipsz) + " jobs: the queue takes 0 to " + std::to_string(kMaxJobs),
                "ERROR x_cque_c: job count outside 0..100, ipsz=", q.ipsz);
  }
  if (s.snd_c < 0 || std::int64_t{q.ipsz} * s.snd_c > kBufferValues) {
    return fail(q, QueueStop::bad_call,
                std::to_string(q.ipsz) + " jobs of " + std::to_string(s.snd_c) +
                    " values pass the " + std::to_string(kBufferValues) + " positions of r8_frm_p",
                "ERROR x_cque_c: job slices pass 10000 positions, snd_c=", s.snd_c);
  }
  if (q.ipsz > 0 && q.group->nproc <= 0) {
    return fail(q, QueueStop::bad_call, "the group has no member to take the jobs",
                "ERROR x_cque_c: no member to take the jobs, nproc=", q.group->nproc);
  }
}

// Waits for the next messages and takes every one that has arrived by
// then; the hold-up before it is not counted against the workers.
void take_messages(Queue& q, Millis wait) {
  const QueueHooks& hooks = state().queue_hooks;
  const bool judged_by_clock =
      wait >= 0 || q.policy.job_timeout_ms > 0 || q.policy.straggler_factor > 0 || q.policy.respawn;
  Received got = await(q.waiter, -1, q.msgtype, static_cast<std::int32_t>(wait < 0 ? 0 : wait));
  const Millis woke = now_ms();
  // Whatever else came while the master was held up (a spawn or a kill
  // waits for the daemons, minutes while a host is cut off) is taken
  // before any deadline is judged: a result that came in time is never
  // taken for an overdue one.
  while (got.kind != Arrival::none && !q.fault) {
    if (got.kind == Arrival::failed) {
      return fail_for(q, QueueStop::receive_failed,
                      "a receive failed (PVM status " + std::to_string(got.status) +
                          "): the virtual machine may be gone",
                      "receive failed, info=", got.status);
    }
    if (got.kind == Arrival::loss) {
      take_losses(q);
    } else {
      take_result(q, got.source);
    }
    // A queue without a deadline, a tick or a policy that acts on time
    // judges nothing by the clock: the next message is taken by the next
    // wait, without a probe of its own.
    if (!judged_by_clock) break;
    got = await(q.waiter, -1, q.msgtype, kArrivedOnly);
  }
  if (q.fault) return;
  const Millis now = now_ms();
  // A loss taken above may have started a replacement.
  postpone_deadlines(q, woke, now);
  stop_overdue(q, now);
  replace_killed(q, now);
  postpone_deadlines(q, now, now_ms());
  dispatch_to_free_members(q);
  if (hooks.tick != nullptr) hooks.tick();
  if (!q.fault && !aids_tick()) fail(q, QueueStop::aids_failed, aids_problem());
}

// The queue's loop, once the call is checked.
void run(Queue& q) {
  State& s = state();
  // Jobs answered before this call (a resumed run) are not sent again, and
  // their count is the one every new result must have.
  for (std::int32_t k = 1; k <= q.ipsz; ++k) {
    if (s.filed_before[k] != 0) {
      q.jobline[k] = kReceived;
      q.result_count = s.rcv_c;
    }
  }
  s.filed_before.values.fill(0);
  if (q.ipsz == 0) return;

  // A member that has ended already is reported at once; time spent
  // outside the queue since an earlier run is not counted against a
  // killed task's end.
  const Millis start = now_ms();
  for (std::int32_t i = 0; i < q.group->nproc; ++i) {
    if (q.members->killed[i] != 0) q.members->killed_at[i] = start;
  }
  watch_tasks({q.group->tids.data(), static_cast<std::size_t>(q.group->nproc)});
  take_losses(q);
  // First dispatch: one job per living member, in index order.
  dispatch_to_free_members(q);

  const QueueHooks& hooks = s.queue_hooks;
  while (!q.fault) {
    const std::int32_t received = received_jobs(q);
    if (received == q.ipsz) {
      stop_losing_copies(q);
      return;
    }
    if (!any_running(q) && !replacement_pending(q)) {
      // Jobs wait and every living member would compute one: none is left.
      return fail(
          q, QueueStop::no_member_left,
          "no worker is left while " + std::to_string(q.ipsz - received) + " jobs have no result",
          "ERROR x_cque_c: no member left, jobs without result=", q.ipsz - received);
    }
    Millis wait = next_deadline(q, now_ms());
    const std::int32_t tick_ms = aids_tick_ms();
    if (hooks.tick != nullptr && hooks.tick_ms > 0 && (wait < 0 || hooks.tick_ms < wait)) {
      wait = hooks.tick_ms;
    }
    if (tick_ms > 0 && (wait < 0 || tick_ms < wait)) wait = tick_ms;
    take_messages(q, wait);
  }
}

}  // namespace

QueueFault run_job_queue(procinfo& group, std::int32_t msgtype, std::int32_t ipsz,
                         const QueuePolicy& policy, MemberStates& members) {
  State& s = state();
  Queue q;
  q.msgtype = msgtype;
  q.group = &group;
  q.waiter = Waiter{"x_cque_c", records::kStdout, &group, 0, true};
  q.policy = policy;
  q.members = &members;
  q.ipsz = ipsz;
  q.jobline.values.fill(kNotSent);
  check_call(q, s);
  if (!q.fault) run(q);
  // Marks of jobs answered before are for this call only.
  s.filed_before.values.fill(0);
  return std::move(q.fault);
}

void x_cque_c(std::int32_t msgtype, const NameField& exec, std::int32_t ipsz) {
  procinfo& group = group_of(exec);
  MemberStates members;
  const QueueFault fault = run_job_queue(group, msgtype, ipsz, state().queue_policy, members);
  if (!fault) return;
  records::write_text(records::kStdout, fault.record);
  stop_killing_group(group);
}

void x_skflg_c(std::int32_t msgtype, const NameField& exec) {
  const procinfo& group = group_of(exec);
  send_stop_notices(group, msgtype, [](std::int32_t member) {
    records::print(records::kStdout, "Kill notice from proc =", member, " has been sent!");
  });
  // The master usually ends next: the notices must have left it by then.
  flush_sends_before_exit();
}

}  // namespace communicate
