// Internal: replacing a lost member of a group by a new task (the job
// queue's QueuePolicy::respawn).
//
// The new task runs State::program and goes to the first host of
// State::rotation, in its order, that is still in the virtual machine (as
// pvm_config lists it now) and not shunned; the rotation then turns past
// that host as x_sp_c turns it after a task. A spawn that fails on a host
// leaves a record ("REPLACEMENT failed, member" <m> " host" ... " info=")
// and shuns the host; the next one is tried. The new task takes the lost
// one's place in the group's task-id list, is sent that list (so its member
// index is the lost one's), is watched for its loss, and one record
// "REPLACED member" <m> " task" <old> " by" <new> " on " <host> goes to
// channel 1. Nothing here stops the process: a member that cannot be
// replaced stays lost.
#pragma once

#include <cstdint>
#include <optional>

#include "communicate/communicate.h"

namespace communicate {

// Passes over the host of task `tid` from now on (a task timed out there:
// its host may be cut off from the virtual machine).
void shun_host_of(TaskId tid);

// A task started in the place of a lost member, and where.
struct Replacement {
  TaskId tid = 0;
  NameField host;
};

// Replaces member `member` of `group`, whose task is lost; none when no
// host would take a new task or when the list cannot be sent to it.
std::optional<Replacement> replace_member(procinfo& group, std::int32_t member,
                                          std::int32_t tids_tag);

}  // namespace communicate
