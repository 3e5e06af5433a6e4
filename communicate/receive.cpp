// Loss reports and the receive that takes either the awaited message or a
// report (internal/receive.h).
//
// PVM facts relied on: a pvm_notify for a task that has already ended (or
// never existed) is answered at once; every pvm_notify request gives its own
// report, hence one request per task; a report's sender is a daemon (the
// daemon bit set, local part 0: 0x80000000 for the own host's), never a
// task; pvm_recvf changes the match of
// every later receive, so it is set around one receive and the previous
// match is put back at once.
#include "internal/receive.h"

#include <pvm3.h>

#include "internal/guard.h"
#include "internal/messages.h"
#include "internal/state.h"
#include "records/channels.h"

namespace communicate {
namespace {

using Match = int (*)(int, int, int);

// A second tag that the receive in progress takes beside its own (0: none);
// set around one receive, as the match below has no room for it.
std::int32_t also_taken = 0;

// Match of await: a message with the reserved tag whatever its sender, or
// a message with the asked tag (-1: any) or the second one from the asked
// task (-1: any).
int message_or_loss(int bufid, int tid, int tag) {
  int bytes = 0;
  int msgtag = 0;
  int source = 0;
  if (pvm_bufinfo(bufid, &bytes, &msgtag, &source) < 0) return 0;
  if (msgtag == kLossTag) return 1;
  const bool tag_taken = tag == -1 || msgtag == tag || (also_taken != 0 && msgtag == also_taken);
  return tag_taken && (tid == -1 || source == tid) ? 1 : 0;
}

// The entry of `tid` in the watch table, or 0.
std::int32_t watched_entry(TaskId tid) {
  State& s = state();
  for (std::int32_t k = 1; k <= s.nwatched; ++k) {
    if (s.watched[k].tid == tid) return k;
  }
  return 0;
}

// True when a living watched task runs on `host`: a deletion request for it
// is then pending already.
bool host_watched(TaskId host) {
  State& s = state();
  for (std::int32_t k = 1; k <= s.nwatched; ++k) {
    if (s.watched[k].host == host && s.watched[k].lost == 0) return true;
  }
  return false;
}

// PVM 3.4 task-id fields: a daemon's address is the daemon bit, its host
// part and a local part of 0; a task's address never has the daemon bit.
constexpr std::uint32_t kDaemonBit = 0x80000000u;
constexpr std::uint32_t kGroupBit = 0x40000000u;
constexpr std::uint32_t kLocalPart = 0x3ffffu;

// True when `tid` is a PVM daemon's address, the sender of every report.
bool is_daemon(TaskId tid) {
  const auto bits = static_cast<std::uint32_t>(tid);
  return (bits & (kDaemonBit | kGroupBit)) == kDaemonBit && (bits & kLocalPart) == 0;
}

// Takes the loss report in the active receive buffer, sent by `source`:
// marks the watched tasks it concerns as lost and returns true, or ignores
// it with a record and returns false.
bool take_loss_report(TaskId source) {
  State& s = state();
  TaskId id = 0;
  const bool readable = unpack(id);
  bool concerns_watched = false;
  bool concerns_retired = false;  // a task of a closed pool, whose report came late
  if (readable && is_daemon(source) && id > 0) {
    // The ended task itself, or every task of the deleted host.
    for (std::int32_t k = 1; k <= s.nwatched; ++k) {
      WatchedTask& entry = s.watched[k];
      if (entry.tid == id || entry.host == id) {
        entry.lost = 1;
        (entry.retired != 0 ? concerns_retired : concerns_watched) = true;
      }
    }
  }
  if (concerns_watched) return true;
  if (!concerns_retired) {
    records::print(records::kTrace, "IGNORED loss report from task", source, " about", id);
  }
  return false;
}

// A free entry of the watch table: a new one, else that of a retired task
// whose end has been reported, else that of any retired task (whose report,
// should it still come, is then ignored with a record); 0 when none.
std::int32_t free_entry() {
  State& s = state();
  if (s.nwatched < kMaxWatched) return ++s.nwatched;
  for (const std::int32_t lost : {1, 0}) {
    for (std::int32_t k = 1; k <= s.nwatched; ++k) {
      if (s.watched[k].retired != 0 && s.watched[k].lost == lost) return k;
    }
  }
  return 0;
}

}  // namespace

void watch_tasks(std::span<const TaskId> tids) {
  State& s = state();
  for (TaskId tid : tids) {
    const std::int32_t known = tid > 0 ? watched_entry(tid) : 0;
    if (tid <= 0 || (known != 0 && s.watched[known].retired == 0)) continue;
    // A retired entry of the same task id belonged to a task that has ended.
    const std::int32_t k = known != 0 ? known : free_entry();
    if (k == 0) refuse("ERROR watch_tasks: no room to watch one more task");
    TaskId host = pvm_tidtohost(tid);
    const bool host_pending = known == 0 && host_watched(host);
    WatchedTask& entry = s.watched[k];
    entry.retired = 0;
    entry.tid = tid;
    entry.host = host;
    entry.lost = 0;
    // A request PVM refuses would leave a loss unreported: say so (a job
    // timeout still bounds the wait for such a task).
    s.info = pvm_notify(PvmTaskExit, kLossTag, 1, &tid);
    if (s.info < 0) records::print(records::kTrace, "WATCH failed, task", tid, " info=", s.info);
    if (!host_pending) {
      s.info = pvm_notify(PvmHostDelete, kLossTag, 1, &host);
      if (s.info < 0) records::print(records::kTrace, "WATCH failed, host", host, " info=", s.info);
    }
  }
}

void watch_without_asking(TaskId tid) {
  State& s = state();
  const std::int32_t k = free_entry();
  if (k == 0) refuse("ERROR watch_tasks: no room to watch one more task");
  WatchedTask& entry = s.watched[k];
  entry = WatchedTask{};
  entry.tid = tid;
  entry.host = pvm_tidtohost(tid);
}

void retire_watched_tasks() {
  State& s = state();
  for (std::int32_t k = 1; k <= s.nwatched; ++k) s.watched[k].retired = 1;
}

bool task_watched(TaskId tid) {
  return watched_entry(tid) != 0;
}

bool task_lost(TaskId tid) {
  const std::int32_t k = watched_entry(tid);
  return k != 0 && state().watched[k].lost != 0;
}

std::int32_t member_of(const procinfo& group, TaskId tid) {
  for (std::int32_t i = 0; i < group.nproc; ++i) {
    if (group.tids[i] == tid) return i;
  }
  return -1;
}

void check_tag(const Waiter& waiter, std::int32_t msgtype) {
  if (msgtype == kLossTag) refuse_for(waiter, "tag reserved for loss reports, msgtype=", msgtype);
}

Received await(const Waiter& waiter, TaskId from, std::int32_t msgtype, std::int32_t timeout_ms,
               std::int32_t also_msgtype) {
  State& s = state();
  for (;;) {
    // pvm3.h gives pvm_recvf's result a wrong type: it is the previous match.
    const Match previous =
        reinterpret_cast<Match>(reinterpret_cast<void (*)()>(pvm_recvf(message_or_loss)));
    also_taken = also_msgtype;
    const int bufid = timeout_ms == kArrivedOnly ? pvm_nrecv(from, msgtype)
                                                 : wait_for_message(from, msgtype, timeout_ms);
    also_taken = 0;
    pvm_recvf(previous);
    s.info = bufid;
    if (bufid == 0 && timeout_ms != 0) return {Arrival::none, 0, 0};
    int bytes = 0;
    int msgtag = 0;
    int source = 0;
    const int status = bufid < 0 ? bufid : pvm_bufinfo(bufid, &bytes, &msgtag, &source);
    if (status < 0) {
      if (waiter.hands_back_failures) return {Arrival::failed, 0, status};
      refuse_for(waiter, "receive failed, info=", status);
    }
    if (msgtag == kLossTag) {
      if (take_loss_report(source)) return {Arrival::loss, source, 0};
    } else if (waiter.group != nullptr && member_of(*waiter.group, source) < 0) {
      records::print(records::kTrace, "IGNORED message from task", source, " (not a member)");
    } else if (waiter.parent > 0 && source != waiter.parent) {
      records::print(records::kTrace, "IGNORED message from task", source, " (not the parent)");
    } else {
      return {Arrival::message, source, 0};
    }
    // Whatever was ignored, a timed wait returns so that its caller keeps
    // its own clock.
    if (timeout_ms > 0) return {Arrival::none, 0, 0};
  }
}

std::int32_t receive_from_parent(std::string_view operation, std::int32_t msgtype,
                                 std::int32_t also_msgtype) {
  const TaskId parent = state().mptid;
  // Messages with the tag from any task are taken, so that one from another
  // task is seen and recorded rather than left in the queue for ever.
  const Waiter waiter{operation, records::kTrace, nullptr, parent};
  check_tag(waiter, msgtype);
  if (also_msgtype != 0) check_tag(waiter, also_msgtype);
  watch_tasks({&parent, 1});
  for (;;) {
    Received got;
    if (task_lost(parent)) {
      // On a direct link the parent's last messages travel apart from the
      // daemon's report of its end, and may be read after it: what the
      // parent sent before it ended and has arrived is taken first.
      got = await(waiter, -1, msgtype, kArrivedOnly, also_msgtype);
      if (got.kind != Arrival::message) refuse_for(waiter, "parent task ended, mptid=", parent);
    } else {
      got = await(waiter, -1, msgtype, 0, also_msgtype);
    }
    if (got.kind == Arrival::message) {
      int bytes = 0;
      int msgtag = 0;
      int source = 0;
      pvm_bufinfo(pvm_getrbuf(), &bytes, &msgtag, &source);
      return msgtag;
    }
  }
}

}  // namespace communicate
