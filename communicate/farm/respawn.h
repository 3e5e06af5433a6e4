// Internal: replacing a lost member of a group by a new task (the job
// engine's FarmPolicy::respawn), and where such a task goes.
//
// replace_member starts one task of the program on the first host of the
// rotation, in its order, that is still in the virtual machine (as
// pvm_config lists it now) and not shunned; the rotation then turns past
// that host as the spawn turns it after a task. A spawn that fails on a
// host leaves a record ("REPLACEMENT failed, member" <m> " host" ...
// " info=") and shuns the host; the next one is tried. The new task is sent
// its task-id list (by the caller's send_list, so that its member index is
// the lost one's), is watched for its loss, and one record "REPLACED
// member" <m> " task" <old> " by" <new> " on " <host> goes to channel 1.
// Nothing here stops the process: a member that cannot be replaced stays
// lost.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "communicate/communicate.h"
#include "core/hosts.h"

namespace communicate {

// Passes over the host of task `tid` from now on (a task timed out there:
// its host may be cut off from the virtual machine).
void shun_host_of(SpawnRotation& rotation, TaskId tid);

// A task started in the place of a lost member, and where.
struct Replacement {
  TaskId tid = 0;
  NameField host;
};

// Sends the new task `tid` its task-id list; the status of the send.
using SendList = std::int32_t (*)(void* context, TaskId tid);

// Replaces member `member`, whose task `old` is lost, by a task of
// `program`; none when no host would take a new task or when the list
// cannot be sent to it (send_list(context, tid) < 0: the task is ended).
std::optional<Replacement> replace_member(SpawnRotation& rotation, const ProgramField& program,
                                          std::int32_t member, TaskId old, SendList send_list,
                                          void* context);

}  // namespace communicate
