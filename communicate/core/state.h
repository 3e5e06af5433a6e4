// Internal: the process-wide state of the library, its bookkeeping
// included, and the library's refusals.
#pragma once

#include <cstdint>
#include <vector>

#include "communicate/communicate.h"
#include "core/hosts.h"
#include "records/channels.h"

namespace communicate {

// The process-wide state of the library. Every item starts at zero.
struct State {
  Positions<procinfo, kMaxGroups, 1> p_info;  // entries 1 .. 50
  std::int32_t ifst = 1;                      // 1 until the table is initialised
  TaskId mytid = 0;                           // own task id
  TaskId mptid = 0;                           // parent's task id
  Field<10> cmytid;                           // mytid as left-adjusted text
  std::int32_t me = 0;                        // own member index in the own group
  std::int32_t who = 0;                       // member index of the last result or reply
  std::int32_t info = 0;                      // status of the last PVM call
  std::int32_t pkset = 0;                     // 1 while a packed message is unsent
  ValueBuffer r8_frm_p;                       // values from the parent side
  ValueBuffer r8_frm_c;                       // values from the child side
  std::int32_t snd_c = 0;                     // values per job sent to each child
  std::int32_t rcv_c = 0;                     // values per result from a child
  std::int32_t snd_p = 0;                     // values a worker sends to its parent
  std::int32_t rcv_p = 0;                     // values a worker received from its parent
  QueueHooks queue_hooks;                     // calls of the job queue as it goes (none by default)
  // The program whose tasks x_sp_c started last (blank before the first
  // call): the one it was given, else the name of the group.
  ProgramField program;
  SpawnRotation rotation;         // where x_sp_c would place one more task
  std::vector<VmHost> vm_hosts;   // the hosts as x_sp_c found them
  QueuePolicy queue_policy;       // stalls and losses in the job queue (all off)
  std::int32_t replacements = 0;  // members replaced so far (QueuePolicy::respawn)
};

// The one instance of the state, initialised before any code runs (no
// guard to test on every use: the worker's loop reads it many times a job).
extern constinit State the_state;
inline State& state() {
  return the_state;
}

// Writes one record made of `items` (an "ERROR ..." text and the values it
// names) to `channel` and stops with kErrorExit. Every refusal of the
// library ends here.
template <class... Items>
[[noreturn]] void refuse_on(records::Channel channel, const Items&... items) {
  records::print(channel, items...);
  stop(kErrorExit);
}

// The same on channel 1, where the library's records go.
template <class... Items>
[[noreturn]] void refuse(const Items&... items) {
  refuse_on(records::kTrace, items...);
}

}  // namespace communicate
