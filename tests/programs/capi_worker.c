/* capi_worker: a worker written in C on the library's C interface, for the
 * tests of that interface. It runs one case, named by its first argument or,
 * when it has none (spawned by the master as "torvo"), by the environment
 * variable CAPI_CASE:
 *
 *   records            writes four records with comm_rec_* (one with a text
 *                      of blanks after its characters, the last one left
 *                      for comm_stop to end) and stops with status 0.
 *   a refusal case     makes one call with a bad argument (see `cases`);
 *                      the library refuses it and stops with status 1.
 *   get_job_small      starts as a worker, takes the task ids and one job,
 *                      and copies the job into an array of 10 elements: the
 *                      master's jobs of 20 values are refused.
 *   get_job_19         the same into an array of 19 elements: refused.
 *   get_job_20         the same into an array of 20 elements: taken; the
 *                      worker writes "get_job count=" with the count and
 *                      the element after the array (-1, untouched), then
 *                      stops with status 0 without a result.
 *
 * An unknown case ends with status 2. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "communicate/communicate_c.h"

static const char kLongName[] = "abcdefghijklmnopqrstuvwxyz12345"; /* 31 characters */
static char long_text[COMM_RECORD_TEXT + 2];
static double values[10];

static void myinit_exec_long(void) {
  comm_myinit(kLongName, COMM_PARENT_GROUP, "TORVO_OUT");
}
static void myinit_parent_null(void) {
  comm_myinit(COMM_WORKER_PROGRAM, NULL, "TORVO_OUT");
}
static void myinit_env_long(void) {
  memset(long_text, 'E', 71);
  long_text[71] = '\0';
  comm_myinit(COMM_WORKER_PROGRAM, COMM_PARENT_GROUP, long_text);
}
static void myinit_n_negative(void) {
  comm_myinit_n(COMM_WORKER_PROGRAM, -1, COMM_PARENT_GROUP, 6, "TORVO_OUT", 9);
}
static void myinit_n_long(void) {
  /* 30 characters and blanks fit; the 31st character does not. */
  comm_myinit_n("abcdefghijklmnopqrstuvwxyz1234   5", 34, COMM_PARENT_GROUP, 6, "TORVO_OUT", 9);
}
static void rtids_exec_long(void) {
  comm_x_rtids_p(COMM_TAG_TIDS, kLongName);
}
static void rdat_null(void) {
  comm_x_rdat_p(COMM_TAG_JOB, NULL);
}
static void rflg_null(void) {
  comm_x_rflg_p(COMM_TAG_JOB, NULL);
}
static void result_count_high(void) {
  comm_set_result_count(COMM_MAX_VALUES + 1);
}
static void result_count_negative(void) {
  comm_set_result_count(-1);
}
static void put_result_high(void) {
  comm_put_result(values, COMM_MAX_VALUES + 1);
}
static void put_result_null(void) {
  comm_put_result(NULL, 1);
}
static void get_job_null(void) {
  int32_t count = 0;
  comm_get_job(NULL, 10, &count);
}
static void get_job_capacity_negative(void) {
  int32_t count = 0;
  comm_get_job(values, -1, &count);
}
static void rec_text_null(void) {
  comm_rec_text("before");
  comm_rec_text(NULL);
}
static void rec_items(void) {
  int32_t i;
  for (i = 0; i <= COMM_RECORD_ITEMS; ++i) comm_rec_int(i);
}
static void rec_text_long(void) {
  memset(long_text, 'T', COMM_RECORD_TEXT + 1);
  long_text[COMM_RECORD_TEXT + 1] = '\0';
  comm_rec_text(long_text);
}

static void records(void) {
  comm_rec_text("text=");
  comm_rec_int(-42);
  comm_rec_real(1.5);
  comm_rec_end();
  comm_rec_end(); /* an empty record */
  comm_rec_text("pad     ");
  comm_rec_int(7);
  comm_rec_end();
  comm_rec_text_n("cut here", 3);
  comm_rec_real(0.25);
  comm_stop(0);
}

/* Takes one job as a worker into the first `capacity` elements of
 * job_values, whose element after them holds -1. */
static double job_values[21];
static void get_job_into(int32_t capacity) {
  int32_t istat = 0;
  int32_t count = 0;
  job_values[capacity] = -1.0;
  comm_myinit(COMM_WORKER_PROGRAM, COMM_PARENT_GROUP, "TORVO_OUT");
  comm_x_rtids_p(COMM_TAG_TIDS, COMM_WORKER_PROGRAM);
  comm_x_rdat_p(COMM_TAG_JOB, &istat);
  comm_get_job(job_values, capacity, &count);
  comm_rec_text("get_job count=");
  comm_rec_int(count);
  comm_rec_real(job_values[capacity]);
  comm_stop(0);
}
static void get_job_small(void) {
  get_job_into(10);
}
static void get_job_19(void) {
  get_job_into(19);
}
static void get_job_20(void) {
  get_job_into(20);
}

struct Case {
  const char* name;
  void (*run)(void);
};

static const struct Case cases[] = {
    {"records", records},
    {"myinit_exec_long", myinit_exec_long},
    {"myinit_parent_null", myinit_parent_null},
    {"myinit_env_long", myinit_env_long},
    {"myinit_n_negative", myinit_n_negative},
    {"myinit_n_long", myinit_n_long},
    {"rtids_exec_long", rtids_exec_long},
    {"rdat_null", rdat_null},
    {"rflg_null", rflg_null},
    {"result_count_high", result_count_high},
    {"result_count_negative", result_count_negative},
    {"put_result_high", put_result_high},
    {"put_result_null", put_result_null},
    {"get_job_null", get_job_null},
    {"get_job_capacity_negative", get_job_capacity_negative},
    {"rec_text_null", rec_text_null},
    {"rec_items", rec_items},
    {"rec_text_long", rec_text_long},
    {"get_job_small", get_job_small},
    {"get_job_19", get_job_19},
    {"get_job_20", get_job_20},
};

int main(int argc, char** argv) {
  const char* name = argc > 1 ? argv[1] : getenv("CAPI_CASE");
  size_t i;
  if (name == NULL) return 2;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    if (strcmp(cases[i].name, name) == 0) {
      cases[i].run();
      /* A refusal case that returns was not refused. */
      fprintf(stderr, "capi_worker: %s was not refused\n", name);
      return 3;
    }
  }
  fprintf(stderr, "capi_worker: unknown case %s\n", name);
  return 2;
}
