// Internal: the hosts of the virtual machine as this process found them, and
// where the next task of a group would go (the process's state keeps both for
// x_sp_c; spawning and replacing, farm/, fill them in).
#pragma once

#include <cstdint>
#include <vector>

#include "communicate/communicate.h"

namespace communicate {

// A host of the virtual machine as pvm_config lists it.
struct VmHost {
  NameField name;
  TaskId daemon = 0;
};

// Where the next task of a group would go: the host list of the virtual
// machine as its spawn left it, turned as after its last task, and the
// hosts passed over from now on. x_sp_c keeps one in the process's state
// (State::rotation), every pool its own.
struct SpawnRotation {
  std::vector<NameField> hosts;  // in the order the next tasks would take them
  std::int32_t shift = 0;        // hosts on after each task
  std::vector<TaskId> shunned;   // daemons' task ids of hosts passed over
};

}  // namespace communicate
