// Loss reports, the inboxes of the takers of results, and the receive that
// takes either the awaited message or a report (core/receive.h).
//
// PVM facts relied on: a pvm_notify for a task that has already ended (or
// never existed) is answered at once; every pvm_notify request gives its own
// report, hence one request per task; a report's sender is a daemon (the
// daemon bit set, local part 0: 0x80000000 for the own host's), never a
// task; pvm_recvf changes the match of every later receive, so it is set
// around one receive and the previous match is put back at once; a receive
// frees the active receive buffer, unless pvm_setrbuf(0) has put it aside,
// after which pvm_setrbuf(bufid) makes it the active one again.
#include "core/receive.h"

#include <pvm3.h>

#include "core/guard.h"
#include "core/messages.h"
#include "core/state.h"
#include "records/channels.h"

namespace communicate {
namespace {

using Match = int (*)(int, int, int);

// A second tag that the receive in progress takes beside its own (0: none);
// set around one receive, as the match below has no room for it.
std::int32_t also_taken = 0;

// Retired entries whose end was reported are reused once the table holds
// this many; below it every task keeps its own entry, so that a late
// second report about it (its host's deletion) is still known.
constexpr std::size_t kReuseAbove = 4096;

// A task whose end, and whose host's deletion, this task has asked PVM to
// report with kLossTag.
struct WatchEntry {
  TaskId tid = 0;
  TaskId host = 0;         // pvmd task id of its host
  bool lost = false;       // its end or its host's deletion was reported
  bool retired = false;    // its pool closed: a late report is taken silently
  std::int32_t next = -1;  // the next and the previous entry of the same host
  std::int32_t prev = -1;
};

// The watched tasks of one host.
struct HostEntry {
  std::int32_t first = -1;  // an entry of the host, -1 none
  std::int32_t living = 0;  // its entries not lost
};

// Which inbox a task's messages go to, as which member.
struct Owner {
  Inbox* inbox = nullptr;
  std::int32_t member = -1;
};

struct LossWatch {
  std::vector<WatchEntry> entries;
  FlatMap<TaskId, std::int32_t> by_tid;  // task id -> entry
  FlatMap<TaskId, HostEntry> hosts;      // pvmd task id -> its entries
  std::vector<std::int32_t> reusable;    // retired entries whose loss was reported
  std::int32_t lost = 0;                 // entries marked lost
  FlatMap<TaskId, Owner> owners;         // claimed tasks
};

// Initialised before any code runs: every receive reads it.
constinit LossWatch the_loss_watch;

LossWatch& loss_watch() {
  return the_loss_watch;
}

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

// The entry of `tid` in the watch table, or -1.
std::int32_t watched_entry(TaskId tid) {
  const std::int32_t* k = loss_watch().by_tid.find(tid);
  return k != nullptr ? *k : -1;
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

void link_to_host(LossWatch& w, std::int32_t k) {
  WatchEntry& e = w.entries[static_cast<std::size_t>(k)];
  HostEntry& h = w.hosts.slot(e.host);
  e.prev = -1;
  e.next = h.first;
  if (h.first >= 0) w.entries[static_cast<std::size_t>(h.first)].prev = k;
  h.first = k;
  if (!e.lost) ++h.living;
}

void unlink_from_host(LossWatch& w, std::int32_t k) {
  WatchEntry& e = w.entries[static_cast<std::size_t>(k)];
  HostEntry* h = w.hosts.find(e.host);
  if (h == nullptr) return;
  if (e.prev >= 0) {
    w.entries[static_cast<std::size_t>(e.prev)].next = e.next;
  } else {
    h->first = e.next;
  }
  if (e.next >= 0) w.entries[static_cast<std::size_t>(e.next)].prev = e.prev;
  if (!e.lost) --h->living;
  e.next = e.prev = -1;
  if (h->first < 0) w.hosts.erase(e.host);
}

// True when a living watched task runs on `host`: a deletion request for it
// is then pending already.
bool host_watched(TaskId host) {
  const HostEntry* h = loss_watch().hosts.find(host);
  return h != nullptr && h->living > 0;
}

// Marks entry `k` lost; its owner's inbox hears of it.
void mark_lost(LossWatch& w, std::int32_t k) {
  WatchEntry& e = w.entries[static_cast<std::size_t>(k)];
  if (e.lost) return;
  e.lost = true;
  ++w.lost;
  if (HostEntry* h = w.hosts.find(e.host)) --h->living;
  if (e.retired) w.reusable.push_back(k);
  if (const Owner* o = w.owners.find(e.tid)) o->inbox->losses.push_back({o->member, e.tid});
}

// A free entry of the watch table: a reusable one once the table is large,
// else a new one.
std::int32_t free_entry(LossWatch& w) {
  while (w.entries.size() >= kReuseAbove && !w.reusable.empty()) {
    const std::int32_t k = w.reusable.back();
    w.reusable.pop_back();
    WatchEntry& e = w.entries[static_cast<std::size_t>(k)];
    // Taken up again since it was put here.
    if (!e.retired || !e.lost) continue;
    unlink_from_host(w, k);
    w.by_tid.erase(e.tid);
    --w.lost;
    e = WatchEntry{};
    return k;
  }
  w.entries.emplace_back();
  return static_cast<std::int32_t>(w.entries.size() - 1);
}

// Puts `tid` on `host` into entry `k` (a fresh or a retired one), not lost.
void fill_entry(LossWatch& w, std::int32_t k, TaskId tid, TaskId host) {
  WatchEntry& e = w.entries[static_cast<std::size_t>(k)];
  if (e.tid != 0) unlink_from_host(w, k);
  if (e.lost) --w.lost;
  e.tid = tid;
  e.host = host;
  e.lost = false;
  e.retired = false;
  w.by_tid.put(tid, k);
  link_to_host(w, k);
}

// Takes the loss report in the active receive buffer, sent by `source`:
// marks the watched tasks it concerns as lost and returns true, or ignores
// it with a record and returns false.
bool take_loss_report(TaskId source) {
  LossWatch& w = loss_watch();
  TaskId id = 0;
  const bool readable = unpack(id);
  bool concerns_watched = false;
  bool concerns_retired = false;  // a task of a closed pool, whose report came late
  const auto concern = [&](std::int32_t k) {
    (w.entries[static_cast<std::size_t>(k)].retired ? concerns_retired : concerns_watched) = true;
    mark_lost(w, k);
  };
  if (readable && is_daemon(source) && id > 0) {
    // The ended task itself, or every task of the deleted host.
    if (const std::int32_t k = watched_entry(id); k >= 0) concern(k);
    if (const HostEntry* h = w.hosts.find(id)) {
      for (std::int32_t k = h->first; k >= 0; k = w.entries[static_cast<std::size_t>(k)].next) {
        concern(k);
      }
    }
  }
  if (concerns_watched) return true;
  if (!concerns_retired) {
    records::print(records::kTrace, "IGNORED loss report from task", source, " about", id);
  }
  return false;
}

// Makes the kept receive buffer `bufid` the active one (the one before it,
// done with, is freed).
void activate(int bufid) {
  const int before = pvm_setrbuf(bufid);
  if (before > 0 && before != bufid) pvm_freebuf(before);
}

}  // namespace

void watch_tasks(std::span<const TaskId> tids) {
  State& s = state();
  LossWatch& w = loss_watch();
  for (TaskId tid : tids) {
    if (tid <= 0) continue;
    const std::int32_t known = watched_entry(tid);
    if (known >= 0 && !w.entries[static_cast<std::size_t>(known)].retired) continue;
    // A retired entry of the same task id belonged to a task that has ended.
    TaskId host = pvm_tidtohost(tid);
    const bool host_pending = known < 0 && host_watched(host);
    fill_entry(w, known >= 0 ? known : free_entry(w), tid, host);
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
  LossWatch& w = loss_watch();
  const std::int32_t known = watched_entry(tid);
  fill_entry(w, known >= 0 ? known : free_entry(w), tid, pvm_tidtohost(tid));
}

void retire_tasks(std::span<const TaskId> tids) {
  LossWatch& w = loss_watch();
  for (const TaskId tid : tids) {
    const std::int32_t k = tid > 0 ? watched_entry(tid) : -1;
    if (k < 0) continue;
    WatchEntry& e = w.entries[static_cast<std::size_t>(k)];
    if (e.retired) continue;
    e.retired = true;
    if (e.lost) w.reusable.push_back(k);
  }
}

void forget_watched_tasks() {
  LossWatch& w = loss_watch();
  w.entries.clear();
  w.by_tid.clear();
  w.hosts.clear();
  w.reusable.clear();
  w.lost = 0;
}

bool task_watched(TaskId tid) {
  return watched_entry(tid) >= 0;
}

bool task_lost(TaskId tid) {
  const std::int32_t k = watched_entry(tid);
  return k >= 0 && loss_watch().entries[static_cast<std::size_t>(k)].lost;
}

std::int32_t watched_tasks() {
  return static_cast<std::int32_t>(loss_watch().by_tid.size());
}

std::int32_t watched_tasks_lost() {
  return loss_watch().lost;
}

std::int32_t member_of(const procinfo& group, TaskId tid) {
  for (std::int32_t i = 0; i < group.nproc; ++i) {
    if (group.tids[i] == tid) return i;
  }
  return -1;
}

void claim_task(TaskId tid, Inbox& inbox, std::int32_t member) {
  if (tid > 0) loss_watch().owners.put(tid, Owner{&inbox, member});
}

void release_task(TaskId tid) {
  loss_watch().owners.erase(tid);
}

void close_inbox(Inbox& inbox) {
  while (!inbox.kept.empty()) {
    pvm_freebuf(inbox.kept.front().bufid);
    inbox.kept.pop_front();
  }
  inbox.losses.clear();
}

void check_tag(const Waiter& waiter, std::int32_t msgtype) {
  if (msgtype == kLossTag) refuse_for(waiter, "tag reserved for loss reports, msgtype=", msgtype);
}

Received await(const Waiter& waiter, TaskId from, std::int32_t msgtype, std::int32_t timeout_ms,
               std::int32_t also_msgtype) {
  State& s = state();
  LossWatch& w = loss_watch();
  Inbox* const inbox = waiter.inbox;
  // What came for this inbox while others waited goes first.
  if (inbox != nullptr && !inbox->losses.empty()) return {Arrival::loss, 0, 0};
  while (inbox != nullptr && !inbox->kept.empty()) {
    const KeptMessage kept = inbox->kept.front();
    inbox->kept.pop_front();
    activate(kept.bufid);
    int bytes = 0;
    int msgtag = 0;
    int source = 0;
    pvm_bufinfo(kept.bufid, &bytes, &msgtag, &source);
    const Owner* owner = w.owners.find(source);
    const bool tag_taken =
        msgtype == -1 || kept.tag == msgtype || (also_msgtype != 0 && kept.tag == also_msgtype);
    if (owner != nullptr && owner->inbox == inbox && tag_taken) {
      return {Arrival::message, source, 0, owner->member, kept.tag};
    }
    // A worker's offer of chunks to a taker that sends none is no news.
    if (kept.tag == kChunkTag && !tag_taken) continue;
    // Its task left the inbox meanwhile (replaced), or another tag.
    records::print(records::kTrace, "IGNORED message from task", source, " (not a member)");
  }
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
      // A failure that a termination signal explains ends by that signal.
      end_if_signalled_soon();
      if (waiter.hands_back_failures) return {Arrival::failed, 0, status};
      refuse_for(waiter, "receive failed, info=", status);
    }
    const Owner* owner = msgtag == kLossTag ? nullptr : w.owners.find(source);
    if (msgtag == kLossTag) {
      if (take_loss_report(source)) return {Arrival::loss, source, 0};
    } else if (owner != nullptr && owner->inbox == inbox) {
      return {Arrival::message, source, 0, owner->member, msgtag};
    } else if (owner != nullptr) {
      // A member of another inbox: kept for it, not freed by the next receive.
      pvm_setrbuf(0);
      owner->inbox->kept.push_back({bufid, msgtag});
    } else if (waiter.group != nullptr && member_of(*waiter.group, source) >= 0) {
      return {Arrival::message, source, 0, -1, msgtag};
    } else if (waiter.group != nullptr || inbox != nullptr) {
      records::print(records::kTrace, "IGNORED message from task", source, " (not a member)");
    } else if (waiter.parent > 0 && source != waiter.parent) {
      records::print(records::kTrace, "IGNORED message from task", source, " (not the parent)");
    } else {
      return {Arrival::message, source, 0, -1, msgtag};
    }
    // Whatever was ignored or kept, a timed wait returns so that its caller
    // keeps its own clock.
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
