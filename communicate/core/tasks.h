// Internal to the communicate library: a task's sends and the ends of
// other tasks. A master that stops while its workers wait for their next
// message would leave them blocked on the virtual machine for ever, so it
// kills every member of the group first.
#pragma once

#include <cstdint>
#include <span>

#include "communicate/communicate.h"
#include "records/channels.h"

namespace communicate {

// Exit status of a run that no host could start a worker of: the program
// named is found on no host's ep= path (a matter of the command line or of
// the hosts, as a refused command line is).
inline constexpr std::int32_t kUsageExit = 2;

// Returns once every message this task has sent has left it for the
// daemon. PVM may still hold a sent message in the task when loss reports
// come in while it sends, and a task that ends right after sending would
// lose it; a request to the daemon (pvm_pstat of the own task) is answered
// only after everything queued before it has been read.
void flush_sends();

// The same, deferred to the end of the process: flush_sends() runs when the
// process exits (an exit handler), at stop(), or at confirm_sends(),
// whichever comes first. The stop notices go out this way: right after them
// the daemon is busy with the workers' exits and a round trip is slow,
// once the master has printed its results much quicker. A task
// that leaves the virtual machine (pvm_exit hands its messages over itself)
// calls forget_sends() first, so that the flush does not enrol it again.
void flush_sends_before_exit();
void confirm_sends();
void forget_sends();

// Ends task `tid` at once: SIGKILL through its daemon, which a stopped task
// cannot ignore or hold back (pvm_kill's SIGTERM waits until such a task is
// continued). Returns the status of the request.
std::int32_t end_task(TaskId tid);

// Kills task `tid` (pvm_kill: SIGTERM through its daemon) and continues it
// (SIGCONT), so that a task that is stopped (SIGSTOP, a terminal stop) takes
// the signal now instead of whenever someone continues it. Every teardown of
// a group kills its members this way. Returns the status of pvm_kill.
std::int32_t kill_task(TaskId tid);

// Kills the tasks of `tids` so; ids that are not positive (error codes in
// the place of tasks that never started) are passed over.
void kill_tasks(std::span<const TaskId> tids);
// The same for members 0 .. nproc-1 of `group`.
void kill_group(const procinfo& group);

// Kills the group's members and stops the process with kErrorExit. The
// caller has printed its record.
[[noreturn]] void stop_killing_group(const procinfo& group);

// Writes one record made of `items` to `channel`, kills the group's members
// and stops with kErrorExit.
template <class... Items>
[[noreturn]] void refuse_killing_group(records::Channel channel, const procinfo& group,
                                       const Items&... items) {
  records::print(channel, items...);
  stop_killing_group(group);
}

}  // namespace communicate
