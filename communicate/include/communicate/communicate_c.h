/* The communicate library for worker programs written in C (C99 or later)
 * or C++: everything a worker needs, behind plain C functions.
 *
 * A worker's life (the messages are described in communicate/contract.h):
 *
 *   comm_myinit(COMM_WORKER_PROGRAM, COMM_PARENT_GROUP, "TORVO_OUT");
 *   comm_x_rtids_p(COMM_TAG_TIDS, COMM_WORKER_PROGRAM);
 *   for (;;) {
 *     int32_t istat;
 *     comm_x_rdat_p(COMM_TAG_JOB, &istat);
 *     if (istat == COMM_FLAG_STOP) break;
 *     ... read comm_job_count() values from comm_job_values(),
 *     ... write the result into comm_result_values(),
 *     comm_set_result_count(n);
 *     comm_x_sdat_p(COMM_TAG_JOB);
 *   }
 *   comm_stop(0);
 *
 * Every name is the library's operation of the same name with the prefix
 * comm_ (comm_x_rdat_p is x_rdat_p). Texts are NUL-terminated; the _n
 * variants take a pointer and a length instead, as a Fortran CHARACTER
 * comes. A name is at most 30 characters and the name of an environment
 * variable at most 70, trailing blanks not counted (they are padding).
 *
 * Records: the library's records, and the records a worker writes with
 * comm_rec_*, go to output channel 1: the task output file once
 * comm_myinit has opened it (<exec>_std<tid> in the directory that the
 * environment variable names), the file fort.1 of the working directory
 * before. They are handed to the operating system as each record ends.
 *
 * Refusals: a null pointer, a count outside its buffer, a name longer than
 * its field, or a record with more items or text than it holds, writes one
 * record "ERROR <operation>: ..." on channel 1 and stops the process with
 * exit status 1, as the library does for its own checks (the receives also
 * stop the worker when its parent task ends while it waits). Nothing is
 * written outside a buffer and no text is cut. None of these functions
 * returns an error status.
 *
 * Single-threaded: call the library from one thread only. */
#ifndef COMMUNICATE_COMMUNICATE_C_H
#define COMMUNICATE_COMMUNICATE_C_H

#include <stdint.h>

#include "communicate/contract.h"
#include "communicate/version.h"

#if defined(__cplusplus)
#define COMM_NORETURN [[noreturn]]
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define COMM_NORETURN _Noreturn
#elif defined(__GNUC__)
#define COMM_NORETURN __attribute__((noreturn))
#else
#define COMM_NORETURN
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Start-up ---- */

/* Enrols the task in the virtual machine, registers its parent under the
 * name `parent`, opens the task output file <exec>_std<tid> on channel 1 in
 * the directory named by the environment variable `envstring` (created when
 * missing) and writes the start-up banner there. Stops with status 1 when
 * the directory or the file cannot be had ("ERROR - sub. openf" record on
 * channel 99, the file fort.99, or on channel 1). */
void comm_myinit(const char* exec, const char* parent, const char* envstring);
void comm_myinit_n(const char* exec, int32_t exec_length, const char* parent, int32_t parent_length,
                   const char* envstring, int32_t envstring_length);

/* Waits for the task-id list (tag `msgtype`, COMM_TAG_TIDS) from the
 * parent, sets the member index and registers the list as group `exec`. */
void comm_x_rtids_p(int32_t msgtype, const char* exec);
void comm_x_rtids_p_n(int32_t msgtype, const char* exec, int32_t exec_length);

/* ---- Messages from and to the parent ---- */

/* Waits for a job, a data slice or the stop notice with tag `msgtype`.
 * *istat gets the flag: COMM_FLAG_STOP (0) for the stop notice, else the
 * values are in comm_job_values() (comm_job_count() of them). */
void comm_x_rdat_p(int32_t msgtype, int32_t* istat);
/* Sends the result: the member index, comm_result_count() and that many
 * values from comm_result_values(). */
void comm_x_sdat_p(int32_t msgtype);
/* Waits for a flag; *flg gets it. */
void comm_x_rflg_p(int32_t msgtype, int32_t* flg);
/* The roll call: waits for the parent's go flag, then answers with the
 * member index. */
void comm_x_riflg_p(int32_t msgtype);
void comm_x_siflg_p(int32_t msgtype);

/* ---- Identity ---- */

int32_t comm_get_me(void);    /* member index in the group, from 0 */
int32_t comm_get_mytid(void); /* own task id */
int32_t comm_get_mptid(void); /* the parent's task id */

/* ---- The job and the result ---- */

/* The values of the last job: element 0 is the job's first value;
 * COMM_MAX_VALUES elements, comm_job_count() of them from the last job. */
const double* comm_job_values(void);
int32_t comm_job_count(void);
/* The result buffer: COMM_MAX_VALUES elements; the first
 * comm_result_count() of them are sent by comm_x_sdat_p. */
double* comm_result_values(void);
int32_t comm_result_count(void);
/* Sets the count of result values (0 .. COMM_MAX_VALUES). */
void comm_set_result_count(int32_t count);
/* Copies the last job's values into values[0 .. *count-1]; `capacity` is
 * the number of elements `values` holds and must not be below the count. */
void comm_get_job(double* values, int32_t capacity, int32_t* count);
/* Copies values[0 .. count-1] into the result buffer and sets its count. */
void comm_put_result(const double* values, int32_t count);

/* ---- Records on channel 1 ----
 * A record is built item by item and written by comm_rec_end, laid out as
 * the library's records are: texts as they are, integers in 11 columns,
 * reals in 23 columns, lines of at most 80 columns. A record holds at most
 * COMM_RECORD_ITEMS items and COMM_RECORD_TEXT characters of text. */
enum { COMM_RECORD_ITEMS = 64, COMM_RECORD_TEXT = 4096 };
void comm_rec_text(const char* text);
void comm_rec_text_n(const char* text, int32_t length);
void comm_rec_int(int32_t value);
void comm_rec_real(double value);
void comm_rec_end(void);

/* ---- The serve loop: a worker's whole life around one function ----
 *
 *   static int32_t model(const double* job, int32_t k, double* result,
 *                        int32_t capacity, int32_t* m, void* context) {
 *     for (int32_t i = 0; i < k; ++i) result[i] = sqrt(job[i]);
 *     *m = k;
 *     return 0;
 *   }
 *   int main(void) { comm_serve(model, NULL); }
 *
 * The function is called once per job with the job's k values; it writes
 * the result into result[0 .. *m-1] (`capacity` values, COMM_MAX_VALUES,
 * are there), sets *m (the same for every job of a run) and returns 0;
 * anything else ends the worker with an "ERROR serve: the function
 * returned ..." record and status 1. It must not send messages itself.
 * `context` is handed to every call as it was given. */
typedef int32_t (*comm_job_function)(const double* job, int32_t k, double* result, int32_t capacity,
                                     int32_t* m, void* context);
/* Runs the worker to its end and never returns: comm_myinit(
 * COMM_WORKER_PROGRAM, COMM_PARENT_GROUP, "TORVO_OUT"), the task-id list,
 * then jobs until the stop notice, a "jobs done=" record and comm_stop(0).
 * It also tells the master, after the task-id list, that it takes chunks
 * (tag COMM_TAG_CHUNK; a pool with a job timeout, the master program's
 * too, takes it as the word that the worker is up): a pool with
 * the setting chunk > 1 then sends several jobs in one message, and gets
 * their results in one message; the function is still called job by job.
 * Ends with status 1 when the parent ends first or a call is refused, as
 * comm_x_rdat_p does. */
COMM_NORETURN void comm_serve(comm_job_function function, void* context);
/* The same with other names for comm_myinit (exec, parent, envstring) and
 * the group (exec), each with its length. */
COMM_NORETURN void comm_serve_n(const char* exec, int32_t exec_length, const char* parent,
                                int32_t parent_length, const char* envstring,
                                int32_t envstring_length, comm_job_function function,
                                void* context);

/* ---- The end ---- */

/* Writes a record that is still being built, flushes and closes every
 * channel and ends the process with `status`. */
COMM_NORETURN void comm_stop(int32_t status);

#ifdef __cplusplus
}
#endif

#endif /* COMMUNICATE_COMMUNICATE_C_H */
