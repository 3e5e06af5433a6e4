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
// The rules are those of the job engine (farm/engine.h), which x_cque_c
// feeds from the fixed arrays: jobs from r8_frm_p, results into r8_frm_c,
// members from the group's task-id list.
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
// or a count other than that of the results filed before it in this
// call). After each of them the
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
#include <cstdint>
#include <string>

#include "communicate/communicate.h"
#include "core/groups.h"
#include "core/messages.h"
#include "core/receive.h"
#include "core/state.h"
#include "farm/engine.h"
#include "farm/master_side.h"
#include "farm/respawn.h"
#include "records/channels.h"

namespace communicate {
namespace {

// One run of the queue.
struct QueueRun {
  procinfo* group = nullptr;
  std::int32_t msgtype = 0;
  std::int32_t ipsz = 0;
  FarmPolicy policy;
  std::int32_t tids_tag = kTidsTag;  // of the list a replacement gets
};

// The engine's client of one queue run: jobs are r8_frm_p's slices, slot k
// job k + 1.
class BufferQueue final : public FarmClient {
 public:
  explicit BufferQueue(const QueueRun& run) : run_(run) {}

  std::int32_t result_count = -1;  // of the results filed (-1: none yet)

  std::span<const double> input(Slot slot) override {
    const std::int32_t count = state().snd_c;
    // With count 0 nothing is read from the buffer.
    return state().r8_frm_p.from(count == 0 ? 1 : slot * count + 1, count);
  }
  std::int32_t job_number(Slot slot) override { return slot + 1; }
  ResultFault place(Slot slot, std::int32_t count, std::span<double>& into) override {
    if (result_count >= 0 && count != result_count) return ResultFault::count_unlike;
    if ((std::int64_t{slot} + 1) * count > kBufferValues) return ResultFault::slot_outside;
    into = state().r8_frm_c.from(count == 0 ? 1 : slot * count + 1, count);
    return ResultFault::none;
  }
  void filed(Slot, std::int32_t count) override {
    result_count = count;
    state().rcv_c = count;
  }
  void failed(Slot) override {}
  void result_index(std::int32_t who) override { state().who = who; }
  void started(Slot slot, std::int32_t member, TaskId tid, std::int32_t attempt) override {
    const QueueHooks& hooks = state().queue_hooks;
    if (hooks.job_started != nullptr) hooks.job_started(slot + 1, member, tid, attempt);
  }
  bool ended(Slot slot, std::int32_t member, TaskId tid, std::int32_t attempt,
             JobOutcome outcome) override {
    const QueueHooks& hooks = state().queue_hooks;
    if (hooks.job_ended != nullptr) hooks.job_ended(slot + 1, member, tid, attempt, outcome);
    return true;
  }
  const Status& problem() override {
    static const Status none;
    return none;
  }
  std::optional<Replacement> replace(std::int32_t member, TaskId old) override {
    member_ = member;
    old_ = old;
    State& s = state();
    return replace_member(s.rotation, s.program, member, old, send_list, this);
  }
  void replaced(std::int32_t member, TaskId old, TaskId tid, const NameField& host) override {
    const QueueHooks& hooks = state().queue_hooks;
    if (hooks.member_replaced != nullptr) hooks.member_replaced(member, old, tid, host);
  }
  void shun_host_of(TaskId tid) override { communicate::shun_host_of(state().rotation, tid); }
  bool tick() override {
    const QueueHooks& hooks = state().queue_hooks;
    if (hooks.tick != nullptr) hooks.tick();
    return true;
  }
  std::int32_t tick_ms() override {
    const QueueHooks& hooks = state().queue_hooks;
    return hooks.tick != nullptr && hooks.tick_ms > 0 ? hooks.tick_ms : 0;
  }
  std::int32_t trap_k() override { return run_.ipsz + 1; }

 private:
  // The new task takes the lost one's place in the group's list, which it
  // is sent; the old one's place is given back when the list cannot go.
  static std::int32_t send_list(void* context, TaskId tid) {
    auto* self = static_cast<BufferQueue*>(context);
    procinfo& group = *self->run_.group;
    group.tids[self->member_] = tid;
    const std::int32_t status = send_message(task_id_list(group), tid, self->run_.tids_tag);
    if (status < 0) group.tids[self->member_] = self->old_;
    return status;
  }

  const QueueRun& run_;
  std::int32_t member_ = 0;
  TaskId old_ = 0;
};

// A run refused before any job goes out.
template <class... Items>
FarmFault bad_call(std::string message, const Items&... items) {
  return FarmFault{Status(StatusCode::bad_settings, std::move(message)),
                   record_text("ERROR x_cque_c: ", items...)};
}

// The call's refusals, before any job goes out.
FarmFault check_call(const QueueRun& run, const State& s) {
  if (run.msgtype == kLossTag) {
    return bad_call("tag " + std::to_string(run.msgtype) + " is reserved for loss reports",
                    "tag reserved for loss reports, msgtype=", run.msgtype);
  }
  if (run.ipsz < 0 || run.ipsz > kMaxJobs) {
    return bad_call(
        std::to_string(run.ipsz) + " jobs: the queue takes 0 to " + std::to_string(kMaxJobs),
        "job count outside 0..100, ipsz=", run.ipsz);
  }
  if (s.snd_c < 0 || std::int64_t{run.ipsz} * s.snd_c > kBufferValues) {
    return bad_call(std::to_string(run.ipsz) + " jobs of " + std::to_string(s.snd_c) +
                        " values pass the " + std::to_string(kBufferValues) +
                        " positions of r8_frm_p",
                    "job slices pass 10000 positions, snd_c=", s.snd_c);
  }
  if (run.ipsz > 0 && run.group->nproc <= 0) {
    return bad_call("the group has no member to take the jobs",
                    "no member to take the jobs, nproc=", run.group->nproc);
  }
  return {};
}

// Runs the queue over jobs 1 .. ipsz on `farm`, which takes the group's
// members afresh.
FarmFault run_job_queue(Farm& farm, const QueueRun& run) {
  State& s = state();
  FarmFault fault = check_call(run, s);
  if (fault || run.ipsz == 0) return fault;
  BufferQueue client(run);
  farm.reset(client, run.policy, run.msgtype, 0, s.replacements, "x_cque_c");
  for (std::int32_t i = 0; i < run.group->nproc; ++i) farm.add_member(run.group->tids[i]);
  for (std::int32_t k = 1; k <= run.ipsz; ++k) farm.add(farm.allocate(), k);
  // A member that has ended already is reported at once.
  watch_tasks({run.group->tids.data(), static_cast<std::size_t>(run.group->nproc)});
  // First dispatch: one job per living member, in index order.
  farm.dispatch(true);
  while (!farm.fault()) {
    if (farm.unanswered() == 0) {
      farm.stop_losing_copies();
      break;
    }
    // Jobs wait and every living member would compute one: none is left.
    if (!farm.can_go_on()) {
      farm.no_member_left(farm.unanswered());
      break;
    }
    farm.step();
  }
  return farm.take_fault();
}

}  // namespace

void x_cque_c(std::int32_t msgtype, const NameField& exec, std::int32_t ipsz) {
  procinfo& group = group_of(exec);
  const QueuePolicy& policy = state().queue_policy;
  // Its storage is kept from one call to the next.
  static Farm farm;
  QueueRun run;
  run.group = &group;
  run.msgtype = msgtype;
  run.ipsz = ipsz;
  run.policy.job_timeout_ms = policy.job_timeout_ms;
  run.policy.straggler_factor = policy.straggler_factor;
  run.policy.respawn = policy.respawn;
  run.policy.max_replacements = policy.max_replacements;
  run.tids_tag = policy.tids_tag;
  const FarmFault fault = run_job_queue(farm, run);
  farm.close();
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
