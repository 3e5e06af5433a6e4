// Internal: the job queue as x_cque_c and a pool's evaluation run it.
//
// run_job_queue hands jobs 1 .. ipsz of r8_frm_p to the members of `group`
// and files their results in r8_frm_c, as x_cque_c describes (communicate.h
// and queue.cpp). It never ends the process for what goes wrong in the
// run: it returns a QueueFault that holds the ERROR record x_cque_c prints
// on standard output and a sentence for people, and leaves the group's
// members as they are (the caller kills them). A termination signal still
// ends the process at the queue's waits (guard_master).
//
// MemberStates carries what the queue knows of the members from one run to
// the next on the same group (a pool's evaluations): a member counted as
// lost, or stopped by the queue, stays so until it is replaced, and a task
// the queue killed is replaced once its end is reported, also when that
// happens in a later run. x_cque_c starts every call with fresh states.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "communicate/communicate.h"
#include "records/format.h"

namespace communicate {

using Millis = std::int64_t;

// What ended a run of the job queue before every job had its result.
enum class QueueStop : std::int32_t {
  none,
  bad_call,        // the reserved tag, a job count outside 0..100, slices past r8_frm_p
  bad_result,      // a result that is not what a worker sends, or that matches no job
  job_lost,        // one job lost with its worker kMaxJobLosses times
  no_member_left,  // jobs wait and no living member is left
  receive_failed,  // a receive failed (the daemon went away)
  aids_failed,     // a file of the run aids could not be written (run_aids.h)
};

struct QueueFault {
  QueueStop stop = QueueStop::none;
  std::string record;   // the ERROR record as x_cque_c prints it, lines with their ends
  std::string message;  // what happened, in a sentence
  explicit operator bool() const { return stop != QueueStop::none; }
};

template <class T>
using PerMember = Positions<T, kMaxTids, 0>;

struct MemberStates {
  PerMember<std::int32_t> lost;  // 1: counted as lost, or stopped; takes no job
  PerMember<TaskId> killed;      // a task the queue killed, until its end is reported
  PerMember<Millis> killed_at;   // when it was killed (steady clock, ms)
};

// Runs the queue over jobs 1 .. ipsz with tag `msgtype`, the policy and the
// hooks given, the marks of State::filed_before and the members' states.
QueueFault run_job_queue(procinfo& group, std::int32_t msgtype, std::int32_t ipsz,
                         const QueuePolicy& policy, MemberStates& members);

// The ERROR record of `items` as records::print lays it out.
template <class... Items>
std::string record_text(const Items&... items) {
  const std::array<records::Item, sizeof...(Items)> list{records::Item(items)...};
  std::string text;
  records::append_list_record(text, list);
  return text;
}

}  // namespace communicate
