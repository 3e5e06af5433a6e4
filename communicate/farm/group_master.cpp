// Master side of the group-wide exchanges: every member's own slice of
// r8_frm_p (or the flag alone), one result per member into r8_frm_c by member
// index, the same flag to every member, and the roll call that releases the
// members one at a time.
//
// Refused, with an "ERROR ..." record on channel 1, the group's members
// killed and a stop with kErrorExit: slices that pass the 10000 positions of
// r8_frm_p, a message to a member that could not be sent ("ERROR <operation>:
// send to member" <k> " failed, info="), and every result that is not what a
// worker sends (read_result_values: a message that ends early, a count
// outside 0..10000 or other than that of the results before it in the same
// call, a slot past the 10000 positions of r8_frm_c), as well as a member
// index outside the group. An unregistered group name stops after findelm's
// record. A stop notice (x_sdat_c with the flag 0) that cannot be sent costs
// no job or result: it leaves a record and the others still go out.
//
// The two exchanges that wait for every member, x_rdat_c and x_riflg_c, ask
// PVM to report the end of each member and the deletion of its host
// (kLossTag, receive.h), take such a report beside the awaited messages, and
// take messages from the group's members only (others leave an "IGNORED
// message" record). A member lost before it has answered can never answer:
// the exchange stops the same way, with "ERROR x_rdat_c: member lost before
// its result, who=" or "ERROR x_riflg_c: member lost before its reply, who="
// and the member index; a member lost after its answer changes nothing.
//
// The messages of x_sdat_c with the flag 0 (the stop notice) leave the task
// before it ends (flush_sends_before_exit), as the master usually ends next.
#include <pvm3.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>

#include "communicate/communicate.h"
#include "core/groups.h"
#include "core/messages.h"
#include "core/receive.h"
#include "core/state.h"
#include "farm/master_side.h"
#include "records/channels.h"

namespace communicate {
namespace {

using Answered = Positions<std::int32_t, kMaxTids, 0>;  // per member: 1 once it answered

// The waiter of a master-side exchange: records on channel 1, the group
// killed after an error.
Waiter exchange(std::string_view operation, const procinfo& group) {
  return Waiter{operation, records::kTrace, &group};
}

// Refuses the reserved tag and asks for the loss reports of every member.
void watch_group(const Waiter& waiter, std::int32_t msgtype) {
  check_tag(waiter, msgtype);
  const procinfo& group = *waiter.group;
  watch_tasks({group.tids.data(), static_cast<std::size_t>(group.nproc)});
}

// Waits for a message with tag `msgtype` from a member, taking the loss
// reports that come first; stops with `lost_record` when a member that has
// not answered is lost. Returns the sender.
TaskId receive_answer(const Waiter& waiter, std::int32_t msgtype, const Answered& answered,
                      std::string_view lost_record) {
  const procinfo& group = *waiter.group;
  return await_message(waiter, -1, msgtype, [&] {
    for (std::int32_t i = 0; i < group.nproc; ++i) {
      if (answered[i] == 0 && task_lost(group.tids[i])) refuse_for(waiter, lost_record, i);
    }
  });
}

// Stops when the message to member `k` could not be sent.
void check_sent(const Waiter& waiter, std::int32_t k, std::int32_t status) {
  if (status < 0) refuse_for(waiter, "send to member", k, " failed, info=", status);
}

}  // namespace

std::int32_t send_flag(const procinfo& group, std::int32_t member, std::int32_t msgtype,
                       std::int32_t value) {
  Outgoing message = begin_message();
  pack(message, value);
  return send_message(message, group.tids[member], msgtype);
}

std::int32_t send_stop_notice(TaskId tid, std::int32_t msgtype) {
  Outgoing message = begin_message();
  pack(message, 0);
  return send_message(message, tid, msgtype);
}

std::int32_t send_slice(const procinfo& group, std::int32_t member, std::int32_t msgtype,
                        std::int32_t flag, std::int32_t slice) {
  State& s = state();
  const std::int32_t count = s.snd_c;
  // With count 0 nothing is read from the buffer.
  const std::int32_t j = count == 0 ? 1 : slice * count + 1;
  Outgoing message = begin_message();
  pack(message, flag);
  pack(message, count);
  pack(message, std::span<const double>(s.r8_frm_p.from(j, count)));
  return send_message(message, group.tids[member], msgtype);
}

bool read_member_index(std::int32_t& who) {
  return unpack(who);
}

ResultFault read_result_values(std::int32_t slice, std::int32_t expected, std::int32_t& count) {
  State& s = state();
  if (!unpack(count)) return ResultFault::no_count;
  if (count < 0 || count > kBufferValues) return ResultFault::count_outside;
  if (expected >= 0 && count != expected) return ResultFault::count_unlike;
  if (slice < 0 || (std::int64_t{slice} + 1) * count > kBufferValues) {
    return ResultFault::slot_outside;
  }
  const std::int32_t j = count == 0 ? 1 : slice * count + 1;
  if (!unpack(s.r8_frm_c.from(j, count))) return ResultFault::values_missing;
  s.rcv_c = count;
  return ResultFault::none;
}

std::string result_fault_record(const Waiter& waiter, ResultFault fault, std::int32_t member,
                                TaskId source, std::int32_t count) {
  const std::string_view operation = waiter.operation;
  switch (fault) {
    case ResultFault::no_member_index:
      return record_text("ERROR ", operation, ": ", "message ends before its member index, member",
                         member, " task", source);
    case ResultFault::no_count:
      return record_text("ERROR ", operation, ": ", "result ends before its count, member", member,
                         " task", source);
    case ResultFault::count_outside:
      return record_text("ERROR ", operation, ": ", "result count outside 0..10000, member", member,
                         " task", source, " rcv_c=", count);
    case ResultFault::count_unlike:
      return record_text("ERROR ", operation, ": ", "result count unlike the others, member",
                         member, " task", source, " rcv_c=", count);
    case ResultFault::slot_outside:
      return record_text("ERROR ", operation, ": ", "result does not fit r8_frm_c, rcv_c=", count);
    case ResultFault::values_missing:
    case ResultFault::none:
      break;
  }
  return record_text("ERROR ", operation, ": ", "result ends before its values, member", member,
                     " task", source, " rcv_c=", count);
}

std::string result_fault_message(ResultFault fault, std::int32_t member, TaskId source,
                                 std::int32_t count) {
  const std::string from =
      " from member " + std::to_string(member) + " (task " + std::to_string(source) + ")";
  switch (fault) {
    case ResultFault::no_member_index:
      return "a message" + from + " ends before its member index";
    case ResultFault::no_count:
      return "a result" + from + " ends before its count";
    case ResultFault::count_outside:
      return "a result" + from + " announces " + std::to_string(count) + " values, outside 0 to " +
             std::to_string(kBufferValues);
    case ResultFault::count_unlike:
      return "a result" + from + " has " + std::to_string(count) +
             " values where the results before it have another count";
    case ResultFault::slot_outside:
      return "results of " + std::to_string(count) + " values do not fit the " +
             std::to_string(kBufferValues) + " positions of the result buffer";
    case ResultFault::values_missing:
    case ResultFault::none:
      break;
  }
  return "a result" + from + " ends before its " + std::to_string(count) + " values";
}

void refuse_result(const Waiter& waiter, ResultFault fault, std::int32_t member, TaskId source,
                   std::int32_t count) {
  records::write_text(waiter.errors, result_fault_record(waiter, fault, member, source, count));
  if (waiter.group != nullptr) stop_killing_group(*waiter.group);
  stop(kErrorExit);
}

std::int32_t member_index_of(const Waiter& waiter, std::int32_t member, TaskId source) {
  std::int32_t who = 0;
  if (!read_member_index(who)) {
    refuse_result(waiter, ResultFault::no_member_index, member, source, 0);
  }
  return who;
}

std::int32_t result_values_of(const Waiter& waiter, std::int32_t member, TaskId source,
                              std::int32_t slice, std::int32_t expected) {
  std::int32_t count = 0;
  const ResultFault fault = read_result_values(slice, expected, count);
  if (fault != ResultFault::none) refuse_result(waiter, fault, member, source, count);
  return count;
}

void x_sdat_c(std::int32_t msgtype, const NameField& exec, std::int32_t istat) {
  State& s = state();
  const procinfo& group = group_of(exec);
  const Waiter waiter = exchange("x_sdat_c", group);
  if (istat != 0 && (s.snd_c < 0 || std::int64_t{group.nproc} * s.snd_c > kBufferValues)) {
    refuse_for(waiter, "slices pass 10000 positions, snd_c=", s.snd_c);
  }
  if (istat == 0) {
    // What was written before each notice is out by then, as before each
    // slice below: a send may wait for the daemon.
    records::flush_all();
    send_stop_notices(group, msgtype, [](std::int32_t) { records::flush_all(); });
    // The stop notice is often the last message a master sends.
    flush_sends_before_exit();
    return;
  }
  for (std::int32_t k = 0; k < group.nproc; ++k) {
    records::flush_all();
    check_sent(waiter, k, send_slice(group, k, msgtype, istat, k));
  }
}

void x_rdat_c(std::int32_t msgtype, const NameField& exec) {
  State& s = state();
  const procinfo& group = group_of(exec);
  const std::int32_t nproc = group.nproc;
  const Waiter waiter = exchange("x_rdat_c", group);
  watch_group(waiter, msgtype);
  Answered answered;
  std::int32_t count = -1;  // of the results of this call so far
  for (std::int32_t i = 0; i < nproc; ++i) {
    const TaskId source =
        receive_answer(waiter, msgtype, answered, "member lost before its result, who=");
    const std::int32_t sender = member_of(group, source);
    answered[sender] = 1;
    const std::int32_t who = member_index_of(waiter, sender, source);
    s.who = who;
    if (who < 0 || who >= nproc) refuse_for(waiter, "member index outside the group, who=", who);
    count = result_values_of(waiter, sender, source, who, count);
    records::print(records::kTrace, "rcv from =", who);
  }
}

void x_sflg_c(std::int32_t msgtype, const NameField& exec, std::int32_t flg) {
  const procinfo& group = group_of(exec);
  const Waiter waiter = exchange("x_sflg_c", group);
  for (std::int32_t i = 0; i < group.nproc; ++i) {
    check_sent(waiter, i, send_flag(group, i, msgtype, flg));
  }
}

void x_riflg_c(std::int32_t msgtype, const NameField& exec) {
  State& s = state();
  const procinfo& group = group_of(exec);
  const std::int32_t igo = 1;
  const Waiter waiter = exchange("x_riflg_c", group);
  watch_group(waiter, msgtype);
  // Members 0 .. i-1 have replied when member i is called.
  Answered answered;
  for (std::int32_t i = 0; i < group.nproc; ++i) {
    check_sent(waiter, i, send_flag(group, i, msgtype, igo));
    const TaskId source =
        receive_answer(waiter, msgtype, answered, "member lost before its reply, who=");
    answered[i] = 1;
    const std::int32_t who = member_index_of(waiter, member_of(group, source), source);
    s.who = who;
    records::print(records::kTrace, "who=", who);
  }
}

}  // namespace communicate
