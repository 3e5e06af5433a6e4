// The communicate library: master/worker messaging on a PVM 3.4 virtual machine.
//
// One process-wide state, the library's own, holds the table of process
// groups (registry.h), the task's own identity, the two value buffers that
// jobs and results travel through and their counts (module_state.h). Groups
// are addressed by their 30-character name and members by their 0-based
// index in the group's task-id list. Operations with suffix _c are the master side (it talks to
// its children), _p the worker side (it talks to its parent).
//
// Trace and error records go to output channel 1 (a worker's task output
// file once myinit has opened it, else the file fort.1 of the working
// directory). Every message is XDR-encoded (PvmDataDefault) and made of
// 32-bit integers, IEEE doubles and bytes only.
//
// Nothing reads or writes outside a table or buffer: an unregistered group
// name, a member index outside the group, more tasks or hosts than the tables
// hold, or a received count larger than the array it would fill is refused
// with an "ERROR ..." record on channel 1 (the job queue's records go to
// standard output, beside its trap records), and the process stops with a
// non-zero exit status (the job queue and the master-side group exchanges
// kill the group's members first).
//
// Lost tasks: the receives that wait on other tasks also take PVM's report
// (tag kLossTag) that such a task has ended or that its host has left the
// virtual machine, so a lost task never leaves its partner waiting for ever.
// The job queue gives a lost member's job to another member and goes on; the
// group exchanges that wait for every member stop; a worker whose parent
// ends stops too. Only a report that a PVM daemon sends about a watched task
// or host counts, the master side takes results and replies from the
// group's members only, and the worker side takes jobs and flags from its
// parent only: anything else is ignored with an "IGNORED ..." record on
// channel 1. Every result is checked before it is filed (its
// member index, its count, its values all there, the same count as the
// results before it).
// The interface comes in parts, all included here: types.h (fields, ids,
// limits, the contract), positions.h, registry.h, packing.h,
// module_state.h, master.h, worker.h, ways_out.h, version.h (the
// library's version); pool.h is the pool of
// workers for a master of one's own, vm.h the virtual machine it runs on.
#pragma once

#include "communicate/master.h"
#include "communicate/module_state.h"
#include "communicate/packing.h"
#include "communicate/positions.h"
#include "communicate/registry.h"
#include "communicate/types.h"
#include "communicate/version.h"
#include "communicate/ways_out.h"
#include "communicate/worker.h"
