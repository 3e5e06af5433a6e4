// The master side: starting a group of worker tasks over the hosts of the
// virtual machine, telling them their group's task ids, the job queue and
// the stop notice, and the group-wide data and flag exchanges. (The pool of
// workers, communicate/pool.h, runs the job queue's rules on workers kept up
// across many evaluations, without the fixed limits, with statuses instead
// of stops.)
#pragma once

#include <cstdint>
#include <optional>

#include "communicate/types.h"

namespace communicate {

// How one attempt of a job in the job queue ended.
enum class JobOutcome : std::int32_t {
  done,         // its result was filed
  lost,         // its worker ended, or the worker's host left the virtual machine
  late,         // the job was answered by another attempt first: this one's result
                // is not filed (it came later, or its worker was stopped at the end)
  timeout,      // it ran too long and its worker was stopped
  interrupted,  // the run stopped while it ran (a signal, an error elsewhere)
  failed,       // a pool's job lost with its worker for the last time: it comes back
                // failed (PoolSettings::failed), the pool goes on
  cancelled,    // a pool's job cancelled while it ran: its result is dropped
};

// Calls the job queue makes as it goes, for a caller that shows progress or
// keeps a log or a journal of the jobs. Each may be left empty. They run
// between messages, in the queue's own thread: they must return at once and
// must not receive messages. Calls with no hooks set cost nothing.
struct QueueHooks {
  // Job `job` went out to member `member`, task `tid`; `attempt` counts the
  // job's attempts from 1.
  void (*job_started)(std::int32_t job, std::int32_t member, TaskId tid,
                      std::int32_t attempt) = nullptr;
  // That attempt ended. With JobOutcome::done the result is already filed in
  // r8_frm_c (rcv_c values in the job's slot).
  void (*job_ended)(std::int32_t job, std::int32_t member, TaskId tid, std::int32_t attempt,
                    JobOutcome outcome) = nullptr;
  // Called after the messages the queue takes (every one that has arrived
  // by then) and, when tick_ms > 0, at least every tick_ms milliseconds
  // while it waits (the queue then waits with a timed receive instead of a
  // blocking one).
  void (*tick)() = nullptr;
  std::int32_t tick_ms = 0;
  // Member `member`'s task `old_tid` was lost and task `new_tid`, started on
  // `host`, has taken its place (QueuePolicy::respawn).
  void (*member_replaced)(std::int32_t member, TaskId old_tid, TaskId new_tid,
                          const NameField& host) = nullptr;
};

// How the job queue deals with stalls and losses. Everything is off by
// default: the queue then waits as long as a job takes and goes on with the
// members left when one is lost.
struct QueuePolicy {
  // > 0: an attempt that has run this long gets its worker killed (SIGKILL)
  // and its job handed to another member, counted like a loss ("TIMEOUT
  // member" record on channel 1, outcome timeout).
  std::int32_t job_timeout_ms = 0;
  // > 0: once 5 jobs are done, a job whose only attempt has run longer than
  // this factor times the median time of the jobs done so far (and at least
  // 1 s) is started a second time on a member that is free while no job
  // waits; the first result is filed, the other attempt's is not ("LATE").
  double straggler_factor = 0.0;
  // Lost and timed-out members are replaced: a new task of the program x_sp_c
  // started, on the next host of its placement still in the virtual machine
  // (not one where a task timed out), at most max_replacements times in the
  // process, with a "REPLACED member" record on channel 1. The new task
  // gets the group's task-id list with tag tids_tag (its member index is
  // that of the task it replaces) and takes jobs.
  bool respawn = false;
  std::int32_t tids_tag = kTidsTag;
  std::int32_t max_replacements = 0;
};

// The hooks and the policy x_cque_c runs with (none and all off at first).
QueueHooks& queue_hooks();
QueuePolicy& queue_policy();

// ---- Starting workers ----
// Starts `nproc` tasks of `program` (by default the program named like the
// group) over the hosts, beginning at the own host, and registers them as
// group `exec`; tears the pool down when one fails.
void x_sp_c(const NameField& exec, std::int32_t nproc, std::int32_t strt, std::int32_t shft,
            const std::optional<ProgramField>& program = {});
// Rotates the first `ncomp` entries of `array` left by `ishft` positions.
void cmpshft(HostList& array, std::int32_t ishft, std::int32_t ncomp);
// Kills tasks 0 .. nproc-1 of `tids` (pvm_kill, then SIGCONT for a stopped
// one), leaves the virtual machine and stops.
[[noreturn]] void shutdown(std::int32_t nproc, const TidArray& tids);
// Sends the task ids of group `whosinfo` to every member of `where` (both
// positions absent), or id itm_info to member itm_where (both present).
void x_stids(std::int32_t msgtype, const NameField& whosinfo, const NameField& where,
             std::optional<std::int32_t> itm_info = {}, std::optional<std::int32_t> itm_where = {});

// ---- Work distribution, master side ----
// Hands jobs 1 .. ipsz to the members of `exec`, one outstanding job per
// member, and files every result in its job's slot of r8_frm_c. A member
// that ends, or whose host leaves the virtual machine, is lost: the job it
// held goes to the next living member that is free, and a record "LOST
// member" names it and the job on channel 1. The queue stops with an
// "ERROR ..." record on standard output and kErrorExit when no member is
// left while jobs remain, or when one job has been lost kMaxJobLosses times.
// queue_hooks() hear of every attempt as it starts and ends; queue_policy()
// adds job timeouts, second copies of straggling jobs and replacements of
// lost members (all off by default, see QueuePolicy).
void x_cque_c(std::int32_t msgtype, const NameField& exec, std::int32_t ipsz);
// Sends every member the stop notice, one record per member on standard output.
// The notices have left the task for the daemon by the time the process
// ends (exit, return from main, stop): a master may end right after them.
void x_skflg_c(std::int32_t msgtype, const NameField& exec);
// Sends every member its slice of r8_frm_p (flag istat != 0) or the flag 0 alone.
void x_sdat_c(std::int32_t msgtype, const NameField& exec, std::int32_t istat);
// Receives one result per member into r8_frm_c by member index; stops
// (kErrorExit) when a member is lost before its result has come.
void x_rdat_c(std::int32_t msgtype, const NameField& exec);
// Sends every member the flag `flg`.
void x_sflg_c(std::int32_t msgtype, const NameField& exec, std::int32_t flg);
// Calls the members one at a time with a go flag and waits for each reply;
// stops (kErrorExit) when a member is lost before its reply has come.
void x_riflg_c(std::int32_t msgtype, const NameField& exec);

}  // namespace communicate
