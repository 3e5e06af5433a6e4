// Task-id distribution: the task-id list message, sent by x_stids and taken
// in by x_rtids_p on the worker side.
//
// The message (XDR, PvmDataDefault) holds one int32 count and then count
// int32 task ids. x_stids stops with kErrorExit when a group is not
// registered (after findelm's record), when exactly one optional position is
// given, when a position lies outside its group, and when the list could
// not be sent ("ERROR x_stids: send failed, info=", the receiving group's
// members killed first): a worker without its list would never take a job.
// x_rtids_p refuses a task without a parent, a failed receive or unpack,
// and a count outside 0..33, and stops when the parent ends before the list
// has come.
#include <pvm3.h>

#include "communicate/communicate.h"
#include "core/groups.h"
#include "core/messages.h"
#include "core/receive.h"
#include "core/route.h"
#include "core/state.h"
#include "core/tasks.h"
#include "records/channels.h"

namespace communicate {

void x_stids(std::int32_t msgtype, const NameField& whosinfo, const NameField& where,
             std::optional<std::int32_t> itm_info, std::optional<std::int32_t> itm_where) {
  State& s = state();
  // Both names are looked up before anything else, each printing its own record.
  const std::optional<std::int32_t> info_k = findelm(whosinfo);
  const std::optional<std::int32_t> where_k = findelm(where);
  if (!info_k || !where_k) stop(kErrorExit);
  if (itm_info.has_value() != itm_where.has_value()) {
    refuse("ERROR x_stds: Both optional entries NOT present");
  }
  procinfo& from = s.p_info[*info_k];
  procinfo& to = s.p_info[*where_k];
  const Waiter waiter{"x_stids", records::kTrace, &to};

  if (!itm_info) {
    const std::int32_t status = multicast_message(
        task_id_list(from), std::span<const TaskId>(to.tids.from(0, to.nproc)), msgtype);
    if (status < 0) refuse_for(waiter, "send failed, info=", status);
    return;
  }
  const TaskId id = member_tid(from, *itm_info, "ERROR x_stids: member index outside the group");
  const TaskId target = member_tid(to, *itm_where, "ERROR x_stids: member index outside the group");
  Outgoing message = begin_message();
  pack(message, 1);
  pack(message, id);
  const std::int32_t status = send_message(message, target, msgtype);
  if (status < 0) refuse_for(waiter, "send failed, info=", status);
}

void x_rtids_p(std::int32_t msgtype, const NameField& exec) {
  accept_links_as_worker();
  State& s = state();
  s.mptid = pvm_parent();
  s.mytid = pvm_mytid();
  records::print(records::kTrace, "mptid=", s.mptid);
  records::flush_all();
  if (s.mptid < 0) refuse("ERROR x_rtids_p: no parent task");

  // Stops when the parent ends before the list has come.
  receive_from_parent("x_rtids_p", msgtype);
  std::int32_t count = -1;
  if (!unpack(count)) refuse("ERROR x_rtids_p: task-id list unreadable");
  if (count < 0 || count > kMaxTids) refuse("ERROR x_rtids_p: task-id count outside 0..33");
  TidArray thslyrstids;
  if (!unpack(thslyrstids.from(0, count))) refuse("ERROR x_rtids_p: task-id list unreadable");

  for (std::int32_t i = 0; i < count; ++i) {
    if (thslyrstids[i] == s.mytid) s.me = i;
  }
  records::print(records::kTrace, "me=", s.me);
  records::flush_all();
  add2p_info(exec, count, thslyrstids);
}

}  // namespace communicate
