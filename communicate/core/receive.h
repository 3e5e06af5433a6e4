// Internal: the watch of lost tasks and the one receive of the library.
//
// watch_tasks asks PVM, once per task over the life of the process, to send
// this task a report with the tag kLossTag when the task ends and when its
// host leaves the virtual machine (one host-deletion request per host while
// a living watched task runs there). A task that has already ended when it
// is watched is reported at once. A report carries one task id: the ended
// task, or the pvmd of the deleted host. The watch table grows with the
// tasks watched and finds a task, and the tasks of a host, in O(1).
//
// Inboxes. Several takers of results may be open in one process: every
// open pool, and the group of a running x_cque_c. Each has an Inbox and
// claims its members' task ids (claim_task). Whichever of them waits takes
// every message with its tag and every loss report: a message from a
// member of another inbox is kept for that inbox (its receive buffer put
// aside with pvm_setrbuf, O(1)), and a report that concerns another
// inbox's member leaves that member in the other inbox's losses. An
// inbox's waits take its kept messages and losses first.
//
// await is the only receive of the job engine, the group exchanges and the
// worker side. It takes the awaited message or a loss report, whichever
// comes first, and checks both before the caller sees them:
// - a loss report counts only when it comes from a PVM daemon (the sender
//   of every pvm_notify report) and names a watched task or the host of
//   one; it then marks every watched task it concerns as lost (so several
//   reports for one task count once). Any other message with the reserved
//   tag is ignored with an "IGNORED loss report from task" <sender> "
//   about" <id> record on channel 1 and the wait goes on;
// - a message from a task of no inbox that is not one of the waiter's group
//   (when it has one) is ignored with an "IGNORED message from task" <tid>
//   " (not a member)" record on channel 1 and the wait goes on; with a
//   sender given (a worker waiting on its parent), a message with the
//   awaited tag from any other task is ignored with "IGNORED message from
//   task" <tid> " (not the parent)" in the same way;
// - a failed receive stops the waiting operation ("ERROR <operation>:
//   receive failed, info="), after killing its group's members when it has
//   one, unless the waiter asks for it back (the job engine decides itself);
//   in a guarded process a termination signal that comes with the end of
//   the daemon (end_if_signalled_soon) ends the process by that signal
//   first, so that a cancelled run leaves no such record.
// check_tag is the one refusal of the reserved tag as a caller's own tag.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "communicate/communicate.h"
#include "core/flat_map.h"
#include "core/tasks.h"

namespace communicate {

// Asks for the loss reports of every task of `tids` not watched yet
// (task ids that are not positive are skipped).
void watch_tasks(std::span<const TaskId> tids);

// Puts `tid` into the watch table without asking PVM for its reports (the
// tests of the loss reports watch made-up tasks so).
void watch_without_asking(TaskId tid);

// True when `tid` has an entry in the watch table (retired ones too).
bool task_watched(TaskId tid);

// True once the end of `tid` or the deletion of its host has been reported.
bool task_lost(TaskId tid);

// Retires the watched tasks of `tids` (their pool closed): a loss report
// about one that comes later is taken without a record, and its entry may
// be reused.
void retire_tasks(std::span<const TaskId> tids);

// The virtual machine is gone (a private one halted): no task of it can be
// reported any more, and the next machine may give its task ids again.
// Empties the watch table, so that those ids are watched anew; the tasks
// claimed by inboxes stay claimed.
void forget_watched_tasks();

// How many tasks the watch table holds, and how many of them were lost.
std::int32_t watched_tasks();
std::int32_t watched_tasks_lost();

// The member of `group` whose task id is `tid` (a message's sender), or -1.
std::int32_t member_of(const procinfo& group, TaskId tid);

// A message kept for an inbox: its receive buffer and tag.
struct KeptMessage {
  int bufid = 0;
  std::int32_t tag = 0;
};

// A member whose task was reported lost: its index and that task.
struct LostMember {
  std::int32_t member = 0;
  TaskId tid = 0;
};

// What has come for one taker of results while others waited.
struct Inbox {
  RingQueue<KeptMessage> kept;
  std::vector<LostMember> losses;  // not taken yet, in the order reported
};

// Task `tid` is member `member` of `inbox` from now on (until released).
void claim_task(TaskId tid, Inbox& inbox, std::int32_t member);
// `tid` belongs to no inbox any more.
void release_task(TaskId tid);
// The inbox is closed: its kept messages are dropped.
void close_inbox(Inbox& inbox);

// The operation that waits, as its records name it, and how it stops after
// an error: its ERROR records go to `errors`; with a group, that group's
// members are killed before the process stops. With `hands_back_failures`
// a failed receive is handed back to the caller (Arrival::failed) instead.
// With an inbox, the messages of its tasks are the ones awaited.
struct Waiter {
  std::string_view operation;
  records::Channel errors = records::kTrace;
  const procinfo* group = nullptr;
  TaskId parent = 0;  // > 0: only this task's messages count (a worker's parent)
  bool hands_back_failures = false;
  Inbox* inbox = nullptr;
};

// Writes "ERROR <operation>: " followed by `items` to the waiter's channel,
// kills its group's members (when it has a group) and stops with kErrorExit.
template <class... Items>
[[noreturn]] void refuse_for(const Waiter& waiter, const Items&... items) {
  records::print(waiter.errors, "ERROR ", waiter.operation, ": ", items...);
  if (waiter.group != nullptr) stop_killing_group(*waiter.group);
  stop(kErrorExit);
}

// Refuses kLossTag as the tag of the waiter's own messages.
void check_tag(const Waiter& waiter, std::int32_t msgtype);

enum class Arrival { message, loss, none, failed };

// What a receive brought: its kind and the task id of its sender (with an
// inbox, the sender's member index too), or the status of a receive that
// failed.
struct Received {
  Arrival kind = Arrival::none;
  TaskId source = 0;
  std::int32_t status = 0;
  std::int32_t member = -1;
  std::int32_t tag = 0;  // the message's tag
};

// Waits for a message with tag `msgtype` from `from` (-1: any task) or a
// loss report. With the waiter's inbox, a message of one of its tasks or a
// loss it has not taken; with the waiter's group, only its members'
// messages count. A message is left as the active receive buffer;
// Arrival::loss says that a genuine report has been taken into the watch
// table (and the losses of the inboxes it concerns). With `timeout_ms` > 0
// it returns Arrival::none when nothing came for that long; with
// kArrivedOnly it does not wait: Arrival::none when nothing has come.
// With `also_msgtype` (not 0) a message with that tag is taken too.
constexpr std::int32_t kArrivedOnly = -1;
Received await(const Waiter& waiter, TaskId from, std::int32_t msgtype, std::int32_t timeout_ms = 0,
               std::int32_t also_msgtype = 0);

// Waits for a message as await does, taking the loss reports that come
// first; `check_losses` runs before every wait and may stop the process.
// Returns the sender of the message.
template <class CheckLosses>
TaskId await_message(const Waiter& waiter, TaskId from, std::int32_t msgtype,
                     CheckLosses check_losses) {
  for (;;) {
    check_losses();
    const Received got = await(waiter, from, msgtype);
    if (got.kind == Arrival::message) return got.source;
  }
}

// Worker side: waits for a message with tag `msgtype` from the parent
// (mptid), watching the parent; stops with "ERROR <operation>: parent task
// ended, mptid=" when the parent ends first. A message of the parent that
// has arrived when the report of its end is taken still comes first (on a
// direct link it may be read after the report). A message with that tag
// from any other task is taken and ignored with a record (not left waiting
// unseen).
// With `also_msgtype` (not 0) a message with that tag is taken too (the
// serve loop's jobs and chunks). Returns the tag of the message taken, which
// is left as the active receive buffer.
std::int32_t receive_from_parent(std::string_view operation, std::int32_t msgtype,
                                 std::int32_t also_msgtype = 0);

}  // namespace communicate
