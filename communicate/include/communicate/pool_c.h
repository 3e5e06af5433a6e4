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
 *     if (comm_pool_evaluate(pool, inputs, n, k, results, capacity, 0, &m, NULL)
 *         != COMM_POOL_OK) ...
 *   }
 *   comm_pool_close(pool);
 *
 * Individual p (from 0) has its k input values at inputs[k*p .. k*p+k-1]
 * and gets its m results at results[stride*p .. stride*p+m-1] (stride 0:
 * m, packed); `capacity` is the number of doubles `results` holds.
 *
 * Every call returns a status, COMM_POOL_OK or one of the errors of
 * communicate/pool_constants.h; comm_pool_message() is the sentence that
 * says what went wrong in the last call that failed, and
 * comm_pool_last_message(pool) in the last call on that pool that failed
 * (each open pool keeps its own). Nothing here ends the
 * process, but SIGTERM, SIGINT and SIGHUP while a call waits: they kill the
 * workers of every open pool, keep their journals and end the process by
 * that signal. A call that stops after an error kills the pool's workers:
 * the pool can then only be closed (COMM_POOL_STOPPED). comm_pool_close
 * frees the handle, also after an error. Several pools may be open at
 * once; call them from one thread. */
#ifndef COMMUNICATE_POOL_C_H
#define COMMUNICATE_POOL_C_H

#include <stdint.h>

#include "communicate/contract.h"
#include "communicate/pool_constants.h"
#include "communicate/pool_settings.h"
#include "communicate/version.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct comm_pool comm_pool; /* opaque */
typedef int64_t comm_job_id;        /* from 1, per pool */

/* Fills `settings` with the defaults. */
void comm_pool_settings_init(comm_pool_settings* settings);

/* Starts the workers and opens the run services; *pool gets the handle
 * (NULL after a failure). */
int32_t comm_pool_open(const comm_pool_settings* settings, comm_pool** pool);

/* Evaluates individuals 0 .. n-1 of k values each; *m gets the values per
 * individual; outcomes, when not NULL, gets n entries COMM_OUTCOME_*; a
 * failed individual's results are NaN. results may be NULL with capacity
 * 0: the results then stay in the pool until the next evaluate or close
 * (comm_pool_results), as they do when they turn out not to fit
 * (COMM_POOL_DOES_NOT_FIT). */
int32_t comm_pool_evaluate(comm_pool* pool, const double* inputs, int32_t n, int32_t k,
                           double* results, int64_t capacity, int32_t stride, int32_t* m,
                           int32_t* outcomes);

/* Copies out the results the last evaluation kept in the pool. */
int32_t comm_pool_results(comm_pool* pool, double* results, int64_t capacity, int32_t stride,
                          int32_t* outcomes);

/* Submits n individuals of k values; their ids are *first .. *first+n-1. */
int32_t comm_pool_submit(comm_pool* pool, const double* inputs, int32_t n, int32_t k,
                         comm_job_id* first);

/* Any one finished job: its id, outcome, m values into results (capacity
 * doubles). timeout in seconds: < 0 waits as long as it takes, 0 only
 * looks. COMM_POOL_TIMEOUT: nothing finished in that time; COMM_POOL_IDLE:
 * no job is submitted whose result has not been taken; DOES_NOT_FIT leaves
 * the result (with *id, *m, *outcome told) to be taken again with more
 * room. */
int32_t comm_pool_wait(comm_pool* pool, double timeout, comm_job_id* id, double* results,
                       int64_t capacity, int32_t* m, int32_t* outcome);

/* A job that waits is dropped; one that runs has its result dropped when it
 * comes. Neither comes out of wait. */
int32_t comm_pool_cancel(comm_pool* pool, comm_job_id id);

/* Jobs submitted whose result has not been taken. */
int64_t comm_pool_pending(const comm_pool* pool);

/* The members of the pool (lost ones included); 0 when it is not open. */
int32_t comm_pool_workers(const comm_pool* pool);

/* The status page's address with its token ("" when the pool has no page
 * or is not open). */
const char* comm_pool_status_url(const comm_pool* pool);

/* The JSON text the status page's /api/status answers now ("" without a
 * page); it lives until the next call on the pool. */
const char* comm_pool_status_json(comm_pool* pool);

/* Sends the workers the stop notice, ends the run services and frees the
 * handle, also after an error. */
int32_t comm_pool_close(comm_pool* pool);

/* What went wrong in the last call that failed ("" when none has). */
const char* comm_pool_message(void);

/* What went wrong in the last call on `pool` that failed ("" when none
 * has, or when `pool` is not open). The text lives until the next call on
 * that pool. */
const char* comm_pool_last_message(const comm_pool* pool);

/* The name of a status: "job_lost", ... ("?" for no status). */
const char* comm_pool_status_name(int32_t status);

#ifdef __cplusplus
}
#endif

#endif /* COMMUNICATE_POOL_C_H */
