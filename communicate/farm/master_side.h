// Internal to the communicate library: the master side's messages.
// send_flag and send_slice build and send the master's messages with every
// step checked (core/messages.h) and return the status: a job or a slice
// that could not be sent is acted on by the caller (the job queue counts
// the member as lost and hands the job on; the group exchanges stop).
// read_member_index and read_result_values take a result message apart
// with every unpack checked, and refuse a result that is not what a worker
// must send (contract.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "communicate/communicate.h"
#include "core/tasks.h"
#include "records/channels.h"
#include "records/format.h"

namespace communicate {

struct Waiter;

// The record of `items` as records::print lays it out, with its line ends.
template <class... Items>
std::string record_text(const Items&... items) {
  const std::array<records::Item, sizeof...(Items)> list{records::Item(items)...};
  std::string text;
  records::append_list_record(text, list);
  return text;
}

// shutdown(nproc, tids) stopping with `status` instead of kErrorExit.
[[noreturn]] void shutdown(std::int32_t nproc, const TidArray& tids, std::int32_t status);

// Sends the message of the one integer `value` to member `member` of `group`
// (a stop notice when value is 0). Returns the status (negative: not sent).
std::int32_t send_flag(const procinfo& group, std::int32_t member, std::int32_t msgtype,
                       std::int32_t value);

// Sends task `tid` the stop notice (the flag 0 alone) with tag `msgtype`.
// Returns the status.
std::int32_t send_stop_notice(TaskId tid, std::int32_t msgtype);

// Sends every member of `group` the stop notice (the flag 0 alone) with tag
// `msgtype`, in index order; a notice that cannot be sent leaves the record
// "stop notice to member" <i> " not sent, info=" <status> on channel 1 and
// costs nothing else. `each(member)` runs after each member's notice.
template <class Each>
void send_stop_notices(const procinfo& group, std::int32_t msgtype, Each each) {
  for (std::int32_t i = 0; i < group.nproc; ++i) {
    const std::int32_t status = send_flag(group, i, msgtype, 0);
    if (status < 0) {
      records::print(records::kTrace, "stop notice to member", i, " not sent, info=", status);
    }
    each(i);
  }
}

// Sends member `member` of `group` the flag `flag`, snd_c and slice `slice`
// of r8_frm_p (positions slice*snd_c+1 .. (slice+1)*snd_c): a job of the job
// queue or a member's share of a data exchange. Returns the status.
std::int32_t send_slice(const procinfo& group, std::int32_t member, std::int32_t msgtype,
                        std::int32_t flag, std::int32_t slice);

// What is wrong with a result message, if anything.
enum class ResultFault : std::int32_t {
  none,
  no_member_index,  // the message ends before its member index
  no_count,         // ... before its value count
  count_outside,    // the count lies outside 0..10000
  count_unlike,     // the count differs from that of the results before it
  slot_outside,     // the values would pass the 10000 positions of r8_frm_c
  values_missing,   // the message ends before its announced values
};

// Reads the member index at the head of the result or reply in the active
// receive buffer; false when the message ends before it.
bool read_member_index(std::int32_t& who);

// Reads the count and the values of that result into slot `slice` of
// r8_frm_c (positions slice*count+1 .. (slice+1)*count) and sets rcv_c.
// `expected` is the count of the results filed before (-1: none yet). On a
// fault rcv_c is left as it was and nothing outside the slot is touched (a
// result cut short may have left part of its values in it; the caller
// refuses it); `count` holds the count when it could be read.
ResultFault read_result_values(std::int32_t slice, std::int32_t expected, std::int32_t& count);

// The record that refuses a result with `fault` (see refuse_result), and
// the same for people.
std::string result_fault_record(const Waiter& waiter, ResultFault fault, std::int32_t member,
                                TaskId source, std::int32_t count);
std::string result_fault_message(ResultFault fault, std::int32_t member, TaskId source,
                                 std::int32_t count);

// Refuses a result with `fault` from member `member` (task `source`) with a
// record that names the fault, the member and its task: "message ends
// before its member index", "result ends before its count", "result count
// outside 0..10000", "result count unlike the others", "result ends before
// its values", or "result does not fit r8_frm_c, rcv_c=".
[[noreturn]] void refuse_result(const Waiter& waiter, ResultFault fault, std::int32_t member,
                                TaskId source, std::int32_t count);

// read_member_index and read_result_values for the message of member
// `member` (task `source`), refusing a faulty one (refuse_result); they
// return the member index and the count.
std::int32_t member_index_of(const Waiter& waiter, std::int32_t member, TaskId source);
std::int32_t result_values_of(const Waiter& waiter, std::int32_t member, TaskId source,
                              std::int32_t slice, std::int32_t expected);

}  // namespace communicate
