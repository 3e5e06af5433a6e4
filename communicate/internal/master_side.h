// Internal to the communicate library: the master side's messages and its
// way out after an error.
//
// A master that stops while its workers wait for their next message would
// leave them blocked on the virtual machine for ever, so it kills every
// member of the group first. send_flag and send_slice build and send the
// master's messages with every step checked (internal/messages.h) and
// return the status: a job or a slice that could not be sent is acted on by
// the caller (the job queue counts the member as lost and hands the job on;
// the group exchanges stop). read_member_index and read_result_values take
// a result message apart with every unpack checked, and refuse a result
// that is not what a worker must send (contract.h).
#pragma once

#include <cstdint>

#include "communicate/communicate.h"

namespace communicate {

struct Waiter;

// Returns once every message this task has sent has left it for the
// daemon. PVM may still hold a sent message in the task when loss reports
// come in while it sends, and a task that ends right after sending would
// lose it; a request to the daemon (pvm_pstat of the own task) is answered
// only after everything queued before it has been read.
void flush_sends();

// Ends task `tid` at once: SIGKILL through its daemon, which a stopped task
// cannot ignore or hold back (pvm_kill's SIGTERM waits until such a task is
// continued). Returns the status of the request.
std::int32_t end_task(TaskId tid);

// Kills members 0 .. nproc-1 of `group` and stops the process with
// kErrorExit. The caller has printed its record.
[[noreturn]] void stop_killing_group(const procinfo& group);

// Writes one record made of `items` to `channel`, kills the group's members
// and stops with kErrorExit.
template <class... Items>
[[noreturn]] void refuse_killing_group(records::Channel channel, const procinfo& group,
                                       const Items&... items) {
  records::print(channel, items...);
  stop_killing_group(group);
}

// Sends the message of the one integer `value` to member `member` of `group`
// (a stop notice when value is 0). Returns the status (negative: not sent).
std::int32_t send_flag(const procinfo& group, std::int32_t member, std::int32_t msgtype,
                       std::int32_t value);

// Sends member `member` of `group` the flag `flag`, snd_c and slice `slice`
// of r8_frm_p (positions slice*snd_c+1 .. (slice+1)*snd_c): a job of the job
// queue or a member's share of a data exchange. Returns the status.
std::int32_t send_slice(const procinfo& group, std::int32_t member, std::int32_t msgtype,
                        std::int32_t flag, std::int32_t slice);

// Reads the member index at the head of the result or reply in the active
// receive buffer, which member `member` (task `source`) sent; refuses a
// message that ends before it.
std::int32_t read_member_index(const Waiter& waiter, std::int32_t member, TaskId source);

// Reads the count and the values of that result into slot `slice` of
// r8_frm_c (positions slice*count+1 .. (slice+1)*count) and sets rcv_c.
// `expected` is the count of the results filed before (-1: none yet).
// Refused with a record that names the fault, the member and its task: a
// message that ends before its count ("result ends before its count") or
// its values ("result ends before its values"), a count outside 0..10000
// ("result count outside 0..10000"), a count other than `expected` ("result
// count unlike the others"); and a slot past the 10000 positions ("result
// does not fit r8_frm_c, rcv_c="). Returns the count.
std::int32_t read_result_values(const Waiter& waiter, std::int32_t member, TaskId source,
                                std::int32_t slice, std::int32_t expected);

}  // namespace communicate
