// Internal: messages built and read item by item with every PVM status
// checked.
//
// A message is started with begin_message (pvm_initsend, XDR), filled with
// pack calls and sent with send_message or multicast_message. The first
// failed step is kept in the Outgoing, and a send of a message whose
// building failed is not attempted: the caller gets that first failure, so
// a job or a result that could not leave is never taken for sent. Every
// status also goes to State::info.
//
// The unpack calls read from the active receive buffer and say whether the
// items were there: a message that ends early, or holds items of another
// kind, is never read as if it held zeros.
#pragma once

#include <cstdint>
#include <span>

#include "communicate/communicate.h"

namespace communicate {

// A message being built: the status of its first failed step, else 0.
struct Outgoing {
  std::int32_t status = 0;
  bool ok() const { return status >= 0; }
};

Outgoing begin_message();
void pack(Outgoing& message, std::int32_t value);
void pack(Outgoing& message, std::span<const std::int32_t> values);
void pack(Outgoing& message, std::span<const double> values);

// The task-id list of `group` as the workers read it (contract.h): the
// member count, then the task id of each member in index order.
Outgoing task_id_list(const procinfo& group);

// Sends the message to `to` with tag `msgtype`; returns the first failure
// (negative) or the status of the send.
std::int32_t send_message(const Outgoing& message, TaskId to, std::int32_t msgtype);
// The same to every task of `to`.
std::int32_t multicast_message(const Outgoing& message, std::span<const TaskId> to,
                               std::int32_t msgtype);

// Reads the next items of the active receive buffer; false when the message
// ends first or its items are of another kind.
bool unpack(std::int32_t& value);
bool unpack(std::span<std::int32_t> values);
bool unpack(std::span<double> values);

}  // namespace communicate
