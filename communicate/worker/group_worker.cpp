// Worker side of the exchanges: jobs, data slices and flags from the parent,
// results and roll-call replies to it.
//
// Every receive accepts only the parent (mptid) and the given tag: a message
// with that tag from any other task is taken and ignored with an "IGNORED
// message from task" <tid> " (not the parent)" record on channel 1 (the
// task output file). Every send goes to the parent. Values arrive in r8_frm_p (count rcv_p) and
// leave from r8_frm_c (count snd_p). Refused, with an "ERROR ..." record on channel 1 and a stop
// with kErrorExit: a call before the parent's task id is known (mptid not positive), the reserved
// tag kLossTag, a message from the parent that ends before its items ("ERROR <operation>: message
// from the parent ends early, info="), a received count outside 0..10000, an snd_p outside
// 0..10000, and a result or reply that could not be sent ("ERROR
// <operation>: send to the parent failed, info="): the master then sees the
// worker end and hands its job to another one, where a result lost on the
// way would have left it waiting.
//
// The first receive asks PVM to report the parent's end (receive.h); a
// worker whose parent ends while it waits writes "ERROR <operation>: parent
// task ended, mptid=" and stops with kErrorExit, as it does after a failed
// receive ("ERROR <operation>: receive failed, info="), so a master that is
// killed leaves no worker behind. Only a daemon's report counts: a message
// with the reserved tag from any task is ignored with a record. Messages
// the parent sent before it ended are still taken first.
#include "communicate/communicate.h"
#include "core/messages.h"
#include "core/receive.h"
#include "core/state.h"
#include "records/channels.h"

namespace communicate {
namespace {

// The parent's task id; refused while it is not known (waiting on it would
// never end).
TaskId parent(std::string_view operation) {
  const TaskId mptid = state().mptid;
  if (mptid <= 0) refuse_for(Waiter{operation}, "no parent task, mptid=", mptid);
  return mptid;
}

// Sends the message to the parent; stops when it could not be sent.
void send_to_parent(std::string_view operation, const Outgoing& message, std::int32_t msgtype) {
  const std::int32_t status = send_message(message, parent(operation), msgtype);
  if (status < 0) refuse_for(Waiter{operation}, "send to the parent failed, info=", status);
}

// Stops when the message from the parent ended before the items just read.
void check_read(std::string_view operation, bool read) {
  if (!read)
    refuse_for(Waiter{operation}, "message from the parent ends early, info=", state().info);
}

// Receives a message from the parent and reads its first integer; stops when
// the parent ends first or the receive fails.
std::int32_t receive_integer(std::string_view operation, std::int32_t msgtype) {
  static_cast<void>(parent(operation));
  receive_from_parent(operation, msgtype);
  std::int32_t value = 0;
  check_read(operation, unpack(value));
  return value;
}

}  // namespace

void x_rdat_p(std::int32_t msgtype, std::int32_t& istat) {
  State& s = state();
  constexpr std::string_view kOperation = "x_rdat_p";
  istat = receive_integer(kOperation, msgtype);
  if (istat == 0) return;  // the stop notice: nothing more in the message
  std::int32_t count = 0;
  check_read(kOperation, unpack(count));
  if (count < 0 || count > kBufferValues) {
    refuse("ERROR x_rdat_p: received count outside 0..10000, rcv_p=", count);
  }
  s.rcv_p = count;
  check_read(kOperation, unpack(s.r8_frm_p.from(1, count)));
}

void x_sdat_p(std::int32_t msgtype) {
  State& s = state();
  constexpr std::string_view kOperation = "x_sdat_p";
  static_cast<void>(parent(kOperation));
  if (s.snd_p < 0 || s.snd_p > kBufferValues) {
    refuse("ERROR x_sdat_p: snd_p outside 0..10000, snd_p=", s.snd_p);
  }
  Outgoing message = begin_message();
  pack(message, s.me);
  pack(message, s.snd_p);
  pack(message, std::span<const double>(s.r8_frm_c.from(1, s.snd_p)));
  send_to_parent(kOperation, message, msgtype);
}

void x_rflg_p(std::int32_t msgtype, std::int32_t& flg) {
  flg = receive_integer("x_rflg_p", msgtype);
}

void x_riflg_p(std::int32_t msgtype) {
  // The go flag's value does not matter: this is a wait for the parent.
  static_cast<void>(receive_integer("x_riflg_p", msgtype));
}

void x_siflg_p(std::int32_t msgtype) {
  constexpr std::string_view kOperation = "x_siflg_p";
  static_cast<void>(parent(kOperation));
  Outgoing message = begin_message();
  pack(message, state().me);
  send_to_parent(kOperation, message, msgtype);
}

}  // namespace communicate
