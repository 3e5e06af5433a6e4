// The library's fixed types and limits: the text fields, task ids, the
// sizes of its tables and buffers, and the master-worker contract
// (communicate/contract.h) in the library's types.
#pragma once

#include <cstdint>

#include "communicate/contract.h"
#include "communicate/positions.h"
#include "records/field.h"  // installed as communicate/records/, beside this file

namespace communicate {

using records::Field;
using records::NameField;
using EnvField = Field<70>;    // name of an environment variable; a directory
using PathField = Field<100>;  // a file path; a system error text
// A program PVM starts: a name it looks up in the hosts' ep= path, or a path.
using ProgramField = Field<4095>;
using TaskId = std::int32_t;  // PVM task id; negative values are PVM error codes

inline constexpr int kMaxGroups = 50;                  // entries of the process-group table
inline constexpr int kMaxTids = COMM_MAX_TASKS;        // task ids of one group
inline constexpr int kMaxHosts = 32;                   // hosts of the virtual machine
inline constexpr int kMaxJobs = 100;                   // jobs of one job queue
inline constexpr int kBufferValues = COMM_MAX_VALUES;  // values of r8_frm_p and r8_frm_c
inline constexpr std::int32_t kErrorExit = 1;          // exit status of every stop after an error

// Tag of the loss reports. The job queue, the master-side exchanges that wait
// for every member (x_rdat_c, x_riflg_c) and the worker-side receives ask PVM
// (pvm_notify, PvmTaskExit and PvmHostDelete) to report with this tag when a
// task they wait on ends or its host leaves the virtual machine, and take
// such a report beside the message they wait for. Reserved for the library:
// callers must not send messages with it; x_cque_c, x_rdat_c, x_riflg_c and
// the worker-side receives refuse it as their tag.
inline constexpr std::int32_t kLossTag = COMM_LOSS_TAG;
// The master-worker contract (contract.h) in the library's types: the
// worker program and group name, the name a worker gives its parent, the tag
// of the task-id list and the tag of jobs, results and stop notices.
inline constexpr NameField kWorkerProgram = NameField::from(COMM_WORKER_PROGRAM);
inline constexpr NameField kParentGroup = NameField::from(COMM_PARENT_GROUP);
inline constexpr std::int32_t kTidsTag = COMM_TAG_TIDS;
inline constexpr std::int32_t kJobTag = COMM_TAG_JOB;
// Chunks of jobs and their results, between a pool and a worker's serve
// loop (contract.h), and the most jobs of one chunk.
inline constexpr std::int32_t kChunkTag = COMM_TAG_CHUNK;
inline constexpr std::int32_t kMostChunk = COMM_MOST_CHUNK;

// Times one job may be lost together with its worker before the job queue
// gives up on it.
inline constexpr std::int32_t kMaxJobLosses = 3;

using TidArray = Positions<TaskId, kMaxTids, 0>;          // positions 0 .. 32
using ValueBuffer = Positions<double, kBufferValues, 1>;  // positions 1 .. 10000
using HostList = Positions<NameField, kMaxHosts, 1>;      // entries 1 .. 32

}  // namespace communicate
