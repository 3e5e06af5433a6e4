// Checked building, sending and reading of messages (core/messages.h).
#include "core/messages.h"
#include "core/state.h"

#include <pvm3.h>

#include <type_traits>

namespace communicate {
namespace {

// pvm_pkint and pvm_upkint take int pointers, so the int32 spans below are handed over as int only
// because the two types are the same.
static_assert(std::is_same_v<std::int32_t, int>, "PVM packs int32 items as int");

// Keeps `status` in the message unless an earlier step failed already.
void note(Outgoing& message, std::int32_t status) {
  // State::info gets every status, but the message keeps only the first negative one: once it is
  // not ok, the pack calls skip their PVM call, so a later success cannot overwrite it.
  state().info = status;
  if (message.ok() && status < 0) message.status = status;
}

bool read_status(std::int32_t status) {
  state().info = status;
  return status >= 0;
}

}  // namespace

Outgoing begin_message() {
  Outgoing message;
  // A failed pvm_initsend leaves the message not ok, so every pack after it is skipped and the
  // send returns this status.
  note(message, pvm_initsend(PvmDataDefault));
  return message;
}

void pack(Outgoing& message, std::int32_t value) {
  if (message.ok()) note(message, pvm_pkint(&value, 1, 1));
}

void pack(Outgoing& message, std::span<const std::int32_t> values) {
  // An empty span packs nothing and leaves State::info as it was.
  if (!message.ok() || values.empty()) return;
  note(message,
       pvm_pkint(const_cast<std::int32_t*>(values.data()), static_cast<int>(values.size()), 1));
}

void pack(Outgoing& message, std::span<const double> values) {
  if (!message.ok() || values.empty()) return;
  note(message,
       pvm_pkdouble(const_cast<double*>(values.data()), static_cast<int>(values.size()), 1));
}

Outgoing task_id_list(const procinfo& group) {
  Outgoing message = begin_message();
  pack(message, group.nproc);
  // The count goes first so that a reader knows how many task ids follow.
  pack(message, std::span<const TaskId>(group.tids.from(0, group.nproc)));
  return message;
}

std::int32_t send_message(const Outgoing& message, TaskId to, std::int32_t msgtype) {
  // A message whose building failed is never sent; the caller gets that first failure.
  if (!message.ok()) return message.status;
  const std::int32_t status = pvm_send(to, msgtype);
  state().info = status;
  return status;
}

std::int32_t multicast_message(const Outgoing& message, std::span<const TaskId> to,
                               std::int32_t msgtype) {
  if (!message.ok()) return message.status;
  const std::int32_t status =
      pvm_mcast(const_cast<TaskId*>(to.data()), static_cast<int>(to.size()), msgtype);
  state().info = status;
  return status;
}

bool unpack(std::int32_t& value) {
  return read_status(pvm_upkint(&value, 1, 1));
}

bool unpack(std::span<std::int32_t> values) {
  // Nothing is read for an empty span, so it counts as read.
  if (values.empty()) return true;
  return read_status(pvm_upkint(values.data(), static_cast<int>(values.size()), 1));
}

bool unpack(std::span<double> values) {
  if (values.empty()) return true;
  return read_status(pvm_upkdouble(values.data(), static_cast<int>(values.size()), 1));
}

}  // namespace communicate
