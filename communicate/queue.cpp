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
// daemon about a watched task, are ignored with a record on channel 1. A member
// counts as lost once, whatever the number of reports; the queue then writes
// "LOST member" <index> " task" <tid> " job" <job> on channel 1 (job 0 when
// it held none, so a member lost after its last result costs nothing), and
// its job goes back to the queue: to the next living member that is free,
// else to the next member that returns a result. Waiting jobs go out lowest
// number first, so a run without losses sends exactly the jobs, in exactly
// the order, it always did. A result from a lost member is never filed (its
// job may already be handed on and answered): it leaves "LATE result
// ignored, member" <index> " task" <tid> on channel 1.
//
// Every error record of the queue goes to standard output, where the master's
// user looks: the trap records for a result that matches no outstanding job
// ("ERROR TRAP1: x_cdat_c k=" while jobs wait to go out, "ERROR TRAP2:
// x_cdat_c who=" once all are out; a member index outside the group, one that
// is not its sender's, and a sender outside the group count as such a
// result), and the refusals of the reserved tag, of a job count outside
// 0..100, of job slices that pass the 10000 positions of r8_frm_p, of jobs
// for a group without members, of a result whose slot passes the 10000
// positions of r8_frm_c, of a failed receive, of jobs left with no living
// member ("ERROR x_cque_c: no member left, jobs without result="), and of a
// job lost with its worker kMaxJobLosses times ("ERROR x_cque_c: job lost
// with its worker 3 times, job="), and of a result that is not what a worker
// sends (read_result_values: a message that ends early, a count outside
// 0..10000, or a count other than that of the results filed before it, in
// this call or, for jobs marked in filed_before, rcv_c). After each of them
// the group's members are killed and the process stops with kErrorExit, so
// no worker is left waiting for a job.
//
// A job that cannot be sent (a failed pvm_initsend, pack or pvm_send) would
// leave the queue waiting for a result that never comes: the member counts
// as lost at once ("SEND failed, member" <index> " task" <tid> " job" <job>
// " info=" <status>, then its LOST record with job 0) and the job goes to
// the next free living member. Such a job is not counted as lost with its
// worker.
//
// x_skflg_c returns only once its stop notices have left the task
// (flush_sends): the master usually ends right after it.
#include <pvm3.h>

#include <cstdint>

#include "communicate/communicate.h"
#include "internal/groups.h"
#include "internal/master_side.h"
#include "internal/receive.h"
#include "records/channels.h"

namespace communicate {
namespace {

constexpr std::int32_t kNotSent = -1;   // job waiting to go out (first time or again)
constexpr std::int32_t kReceived = -2;  // result received

using JobLine = Positions<std::int32_t, kMaxJobs, 1>;

// The working state of one x_cque_c call.
struct Queue {
  std::int32_t msgtype = 0;
  const procinfo* group = nullptr;
  Waiter waiter;                                // records on standard output, group killed
  std::int32_t ipsz = 0;
  std::int32_t result_count = -1;               // count of the results filed (-1: none yet)
  JobLine jobline;                              // per job: kNotSent, holder, kReceived
  Positions<std::int32_t, kMaxJobs, 1> losses;  // per job: times lost with its worker
  Positions<std::int32_t, kMaxTids, 0> lost;    // per member: 1 once counted as lost
  Positions<std::int32_t, kMaxJobs, 1> attempts;  // per job: times it went out
};

// Number of jobs 1 .. ipsz that `holds` says yes to.
template <class Holds>
std::int32_t count_jobs(const Queue& q, Holds holds) {
  std::int32_t n = 0;
  for (std::int32_t k = 1; k <= q.ipsz; ++k) n += holds(q.jobline[k]) ? 1 : 0;
  return n;
}

// Prints one error record on standard output, kills the group and stops.
[[noreturn]] void queue_error(const procinfo& group, std::string_view what, std::int32_t value) {
  refuse_killing_group(records::kStdout, group, what, value);
}

// Tells the hooks that the attempt of `job` on `member` ended with `outcome`.
void job_ended(const Queue& q, std::int32_t job, std::int32_t member, JobOutcome outcome) {
  const QueueHooks& hooks = state().queue_hooks;
  if (hooks.job_ended != nullptr) {
    hooks.job_ended(job, member, q.group->tids[member], q.attempts[job], outcome);
  }
}

// The lowest-numbered job waiting to go out, or 0.
std::int32_t waiting_job(const Queue& q) {
  for (std::int32_t k = 1; k <= q.ipsz; ++k) {
    if (q.jobline[k] == kNotSent) return k;
  }
  return 0;
}

// The job `member` holds, or 0.
std::int32_t job_of(const Queue& q, std::int32_t member) {
  for (std::int32_t k = 1; k <= q.ipsz; ++k) {
    if (q.jobline[k] == member) return k;
  }
  return 0;
}

// Counts member `member` as lost: one record, and its job waits again;
// `costs_job` says whether the job counts as lost with its worker.
void lose_member(Queue& q, std::int32_t member, bool costs_job = true) {
  q.lost[member] = 1;
  const std::int32_t job = job_of(q, member);
  records::print(records::kTrace, "LOST member", member, " task", q.group->tids[member], " job",
                 job);
  if (job == 0) return;
  q.jobline[job] = kNotSent;
  job_ended(q, job, member, JobOutcome::lost);
  static_assert(kMaxJobLosses == 3, "the record below names the number of losses");
  if (costs_job && ++q.losses[job] >= kMaxJobLosses) {
    queue_error(*q.group, "ERROR x_cque_c: job lost with its worker 3 times, job=", job);
  }
}

// Sends job `job` (go flag 1, snd_c, its slice of r8_frm_p) to `member`.
// Returns false, with the member counted as lost, when it could not be sent.
bool send_job(Queue& q, std::int32_t member, std::int32_t job) {
  const std::int32_t status = send_slice(*q.group, member, q.msgtype, 1, job - 1);
  if (status < 0) {
    records::print(records::kTrace, "SEND failed, member", member, " task",
                   q.group->tids[member], " job", job, " info=", status);
    lose_member(q, member, false);
    return false;
  }
  q.jobline[job] = member;
  const std::int32_t attempt = ++q.attempts[job];
  const QueueHooks& hooks = state().queue_hooks;
  if (hooks.job_started != nullptr) hooks.job_started(job, member, q.group->tids[member], attempt);
  return true;
}

// Gives waiting jobs to the living members that hold none, in index order.
void dispatch_to_free_members(Queue& q) {
  for (std::int32_t i = 0; i < q.group->nproc; ++i) {
    if (q.lost[i] != 0 || job_of(q, i) != 0) continue;
    const std::int32_t job = waiting_job(q);
    if (job == 0) return;
    send_job(q, i, job);
  }
}

// Counts every member whose loss has been reported and is not counted yet.
void take_losses(Queue& q) {
  for (std::int32_t i = 0; i < q.group->nproc; ++i) {
    if (q.lost[i] == 0 && task_lost(q.group->tids[i])) lose_member(q, i);
  }
}

// Files the result in the active receive buffer, from member task `source`,
// under the job its member holds and gives that member the next job; a
// result of a lost member is ignored, one that matches no outstanding job
// raises the trap.
void take_result(Queue& q, TaskId source) {
  State& s = state();
  const procinfo& group = *q.group;
  const std::int32_t sender = member_of(group, source);
  if (q.lost[sender] != 0) {
    records::print(records::kTrace, "LATE result ignored, member", sender, " task", source);
    return;
  }
  const std::int32_t who = read_member_index(q.waiter, sender, source);
  s.who = who;

  const std::int32_t job = who == sender ? job_of(q, who) : 0;
  if (job == 0) {
    if (waiting_job(q) != 0) queue_error(group, "ERROR TRAP1: x_cdat_c k=", q.ipsz + 1);
    queue_error(group, "ERROR TRAP2: x_cdat_c who=", who);
  }
  q.result_count = read_result_values(q.waiter, sender, source, job - 1, q.result_count);
  q.jobline[job] = kReceived;
  job_ended(q, job, who, JobOutcome::done);
  // The member is free: the next waiting job goes to it, or, when it cannot
  // be sent there, to whichever member is free.
  dispatch_to_free_members(q);
}

}  // namespace

void x_cque_c(std::int32_t msgtype, const NameField& exec, std::int32_t ipsz) {
  State& s = state();
  const procinfo& group = group_of(exec);
  Queue q;
  q.waiter = Waiter{"x_cque_c", records::kStdout, &group};
  check_tag(q.waiter, msgtype);
  if (ipsz < 0 || ipsz > kMaxJobs)
    queue_error(group, "ERROR x_cque_c: job count outside 0..100, ipsz=", ipsz);
  if (s.snd_c < 0 || std::int64_t{ipsz} * s.snd_c > kBufferValues) {
    queue_error(group, "ERROR x_cque_c: job slices pass 10000 positions, snd_c=", s.snd_c);
  }
  if (ipsz > 0 && group.nproc <= 0) {
    queue_error(group, "ERROR x_cque_c: no member to take the jobs, nproc=", group.nproc);
  }

  q.msgtype = msgtype;
  q.group = &group;
  q.ipsz = ipsz;
  q.jobline.values.fill(kNotSent);
  // Jobs answered before this call (a resumed run) are not sent again, and
  // their count is the one every new result must have.
  for (std::int32_t k = 1; k <= ipsz; ++k) {
    if (s.filed_before[k] != 0) {
      q.jobline[k] = kReceived;
      q.result_count = s.rcv_c;
    }
  }
  s.filed_before.values.fill(0);
  if (ipsz == 0) return;

  // A member that has ended already is reported at once.
  watch_tasks({group.tids.data(), static_cast<std::size_t>(group.nproc)});
  take_losses(q);
  // First dispatch: one job per living member, in index order.
  dispatch_to_free_members(q);

  for (;;) {
    if (count_jobs(q, [](std::int32_t holder) { return holder >= 0; }) == 0) {
      const std::int32_t received = count_jobs(q, [](std::int32_t v) { return v == kReceived; });
      if (received == ipsz) return;
      // Jobs wait and every living member would hold one: none is left.
      queue_error(group, "ERROR x_cque_c: no member left, jobs without result=", ipsz - received);
    }
    const QueueHooks& hooks = s.queue_hooks;
    const Received got = await(q.waiter, -1, msgtype, hooks.tick != nullptr ? hooks.tick_ms : 0);
    if (got.kind == Arrival::loss) {
      take_losses(q);
      dispatch_to_free_members(q);
    } else if (got.kind == Arrival::message) {
      take_result(q, got.source);
    }
    if (hooks.tick != nullptr) hooks.tick();
  }
}

void x_skflg_c(std::int32_t msgtype, const NameField& exec) {
  const procinfo& group = group_of(exec);
  for (std::int32_t i = 0; i < group.nproc; ++i) {
    const std::int32_t status = send_flag(group, i, msgtype, 0);
    // A notice that cannot go costs no result: the member ends anyway once
    // this task has ended.
    if (status < 0) {
      records::print(records::kTrace, "stop notice to member", i, " not sent, info=", status);
    }
    records::print(records::kStdout, "Kill notice from proc =", i, " has been sent!");
  }
  // The master usually ends next: the notices must have left it by then.
  flush_sends();
}

}  // namespace communicate
