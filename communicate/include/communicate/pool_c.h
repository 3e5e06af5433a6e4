/* A pool of worker tasks, master side, for programs written in C (C99 or
 * later): the farm as a library for an optimiser of one's own, which
 * evaluates a population generation after generation on the same workers.
 * The C++ interface is communicate/pool.h, which says in full what each
 * call does; the Fortran one is the module communicate_pool.
 *
 *   comm_pool_settings settings;
 *   comm_pool* pool = NULL;
 *   comm_pool_settings_init(&settings);        (torvo, 5 workers)
 *   settings.journal = "run.journal";
 *   if (comm_pool_open(&settings, &pool) != COMM_POOL_OK) {
 *     fprintf(stderr, "%s\n", comm_pool_message());
 *     ...
 *   }
 *   for (each generation) {
 *     int32_t m;                               (values per individual out)
 *     if (comm_pool_evaluate(pool, n, k, inputs, capacity, results, 0, &m)
 *         != COMM_POOL_OK) ...
 *   }
 *   comm_pool_close(pool);
 *
 * Individual p (from 0) has its k input values at inputs[k*p .. k*p+k-1]
 * and gets its m results at results[stride*p .. stride*p+m-1] (stride 0:
 * m, packed); `capacity` is the number of doubles `results` holds.
 *
 * Every call returns a status, COMM_POOL_OK or one of the errors of
 * communicate/pool_constants.h;
 * comm_pool_message() is the sentence that says what went wrong in the
 * last call that failed. Nothing here ends the process, but SIGTERM, SIGINT
 * and SIGHUP while a call waits: they kill the pool's workers, keep its
 * journal and end the process by that signal. An evaluation that stops
 * after an error kills the workers: the pool can then only be closed
 * (COMM_POOL_STOPPED). comm_pool_close frees the handle, also after an
 * error. One pool at a time per process; call it from one thread. */
#ifndef COMMUNICATE_POOL_C_H
#define COMMUNICATE_POOL_C_H

#include <stdint.h>

#include "communicate/contract.h"
#include "communicate/pool_constants.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct comm_pool comm_pool;

typedef struct comm_pool_settings {
  const char* program;      /* a name on the hosts' ep= path, or a path; NULL: torvo */
  int32_t workers;          /* 1 .. COMM_MAX_TASKS (default 5) */
  int32_t start;            /* hosts passed over before the first task (default 0) */
  int32_t shift;            /* hosts on after each task (default 1) */
  double job_timeout;       /* seconds a job may run, 0.001 .. 2000000; 0: no limit */
  double straggler;         /* straggler factor, 1 .. 1000; 0: none */
  int32_t respawn;          /* nonzero (default): lost workers are replaced */
  int32_t max_replacements; /* at most this many; -1 (default): twice the workers */
  const char* journal;      /* the journal file; NULL (default): none */
  const char* job_log;      /* the job log file; NULL (default): none */
  int32_t progress;         /* COMM_PROGRESS_* (default off) */
  int32_t summary;          /* nonzero: a summary on stderr when the pool closes */
} comm_pool_settings;

/* Fills `settings` with the defaults. */
void comm_pool_settings_init(comm_pool_settings* settings);

/* Starts the workers and opens the run aids; *pool gets the handle (NULL
 * after a failure). */
int32_t comm_pool_open(const comm_pool_settings* settings, comm_pool** pool);

/* Evaluates individuals 0 .. n-1 of k values each; *per_individual gets m. */
int32_t comm_pool_evaluate(comm_pool* pool, int32_t n, int32_t k, const double* inputs,
                           int32_t capacity, double* results, int32_t stride,
                           int32_t* per_individual);

/* The number of workers of the pool (lost ones included). */
int32_t comm_pool_workers(const comm_pool* pool);

/* Sends the workers the stop notice, ends the run aids and frees the handle. */
int32_t comm_pool_close(comm_pool* pool);

/* What went wrong in the last call that failed ("" when none has). */
const char* comm_pool_message(void);

#ifdef __cplusplus
}
#endif

#endif /* COMMUNICATE_POOL_C_H */
