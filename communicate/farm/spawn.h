// Internal: starting worker tasks over the hosts of the virtual machine
// (spawn.cpp), for x_sp_c and a pool's start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "communicate/communicate.h"
#include "communicate/status.h"
#include "core/hosts.h"
#include "farm/placement.h"

namespace communicate {

// What a spawn started, and where.
struct SpawnedTasks {
  std::vector<TaskId> tids;   // of task k at k - 1; a PVM error code where none started
  std::int32_t started = 0;   // tasks that started
  std::vector<VmHost> hosts;  // the virtual machine's hosts, in the daemon's order
  Placement placement;
};

// Why a spawn did not start every task.
struct SpawnFailure {
  StatusCode code = StatusCode::spawn_failed;  // or program_not_found, host_full
  std::string message;                         // what went wrong, for people
  bool spawned = false;  // spawn requests were made: SpawnedTasks::tids holds what started
  bool nowhere = false;  // no task started and every host tried said PvmNoFile
};

// How much a spawn may ask for.
struct SpawnLimits {
  // x_sp_c's: at most kMaxTids tasks over at most kMaxHosts hosts, each
  // refused with its record ("ERROR x_sp_c: more than 33 tasks", ...),
  // and one spawn request per task.
  bool classic = false;
  // > 0: a spawn that would put more tasks on one host than this (the
  // tasks running there counted) is refused (host_full) before any
  // request; the tasks of a host are then asked for in one request.
  std::int32_t per_host = 0;
};

// Starts `nproc` tasks of `program` over the hosts (placed from the own
// host, `strt` hosts on, `shft` hosts on after each task), leaving a trace
// record on channel 1 for every step ("trouble spawning " <exec> when a
// task did not start). On failure the tasks that did start are in `out`
// and left to the caller.
std::optional<SpawnFailure> spawn_tasks(const NameField& exec, const ProgramField& program,
                                        std::int32_t nproc, std::int32_t strt, std::int32_t shft,
                                        const SpawnLimits& limits, SpawnedTasks& out);

}  // namespace communicate
