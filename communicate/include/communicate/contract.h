/* The contract between the master and its worker program, readable from C,
 * C++ and (through the Fortran module) Fortran.
 *
 * The master spawns its workers as tasks of the program COMM_WORKER_PROGRAM
 * and registers them as the group of that name; a worker registers the
 * group's task-id list under the same name and its parent under
 * COMM_PARENT_GROUP. Every message is XDR-encoded (PvmDataDefault) and
 * made of 32-bit integers and IEEE doubles only:
 *
 *   task-id list, tag COMM_TAG_TIDS, master to every worker, once:
 *       int32 n (0 .. COMM_MAX_TASKS), then n int32 task ids; a worker's
 *       member index is the position (from 0) of its own task id in it.
 *   job, tag COMM_TAG_JOB, master to one worker:
 *       int32 flag COMM_FLAG_JOB, int32 count (0 .. COMM_MAX_VALUES), then
 *       count doubles: the job's input values.
 *   stop notice, tag COMM_TAG_JOB, master to every worker at the end:
 *       int32 flag COMM_FLAG_STOP, nothing else. The worker then ends.
 *   result, tag COMM_TAG_JOB, worker to master, one per job:
 *       int32 member index, int32 count (0 .. COMM_MAX_VALUES), then count
 *       doubles. Every result of a run has the same count.
 *
 * The tag COMM_LOSS_TAG is reserved for the library's loss reports, and
 * COMM_NOTE_TAG for the note in which a worker that cannot work where it
 * was started tells its master why (int32 n, then n bytes of text); a
 * program's own messages never use them. */
#ifndef COMMUNICATE_CONTRACT_H
#define COMMUNICATE_CONTRACT_H

#define COMM_WORKER_PROGRAM "torvo" /* program the master spawns; group name */
#define COMM_PARENT_GROUP "parent"  /* the name a worker gives its parent's group */

enum {
  COMM_TAG_TIDS = 1,       /* the task-id list */
  COMM_TAG_JOB = 2,        /* jobs, results and the stop notice */
  COMM_FLAG_STOP = 0,      /* first integer of the stop notice */
  COMM_FLAG_JOB = 1,       /* first integer of a job */
  COMM_MAX_TASKS = 33,     /* task ids of one group */
  COMM_MAX_VALUES = 10000, /* values of a job or a result */
  COMM_LOSS_TAG = 990001,  /* reserved: the library's loss reports */
  COMM_NOTE_TAG = 990002   /* reserved: a worker's last words to its master */
};

#endif /* COMMUNICATE_CONTRACT_H */
