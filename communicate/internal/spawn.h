// Internal: starting a group of worker tasks (spawn.cpp), for x_sp_c and a
// pool's start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "communicate/communicate.h"
#include "internal/placement.h"

namespace communicate {

// Why a group could not be started.
struct SpawnFailure {
  std::string message;     // what went wrong, for people
  TidArray tids;           // with `spawned`: the tasks, error codes where none started
  std::int32_t nproc = 0;  // the tasks asked for
  bool spawned = false;    // false: refused before any spawn request
  bool nowhere = false;    // no task started and every host tried said PvmNoFile
};

// Starts `nproc` tasks of `program` over the hosts (x_sp_c's placement),
// registers them as group `exec`, and sets State::program, vm_hosts and
// rotation. On failure the records on channel 1 are written and the tasks
// that did start are left to the caller (in SpawnFailure::tids).
std::optional<SpawnFailure> spawn_group(const NameField& exec, std::int32_t nproc,
                                        std::int32_t strt, std::int32_t shft,
                                        const ProgramField& program);

}  // namespace communicate
