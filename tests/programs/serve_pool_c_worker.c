/* serve_pool_c_worker: a worker in C on the serve loop (comm_serve) that
 * computes the jobs of the pool's test masters (pool_c_master,
 * pool_f_master) as worktest_worker does: a job's values are its delay in
 * ms, its id and its result count c; the result is the id, 0, and then
 * id * 1000 + k for k = 3 .. c (c values in all).
 *
 * For the tests of lost workers (the task ends with _Exit, without leaving
 * the virtual machine, as a crashed task would):
 *   SERVE_DIE_JOB=<id>: a job with this id ends the task before its result
 *     (in a chunk: the results of the jobs before it are not sent either).
 *   SERVE_STOP_JOB=<id>: a job with this id stops the task (SIGSTOP) before
 *     its result, as a hung worker would: alive and silent.
 *   SERVE_DIE_ONCE=<path>: only the first task that creates this file ends
 *     or stops so; in every other task the job is plain.
 *   SERVE_START_MS=<ms>: the task sleeps this long before it starts (joins
 *     the virtual machine), as a worker whose imports take time would. */
#define _POSIX_C_SOURCE 200809L

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "communicate/communicate_c.h"

static void pause_ms(double ms) {
  if (ms <= 0) return;
  struct timespec t;
  t.tv_sec = (time_t)(ms / 1000.0);
  t.tv_nsec = (long)((ms - (double)t.tv_sec * 1000.0) * 1e6);
  while (nanosleep(&t, &t) != 0) {
  }
}

/* True when this task is the one that ends or stops on its chosen job. */
static int dies_here(void) {
  const char* once = getenv("SERVE_DIE_ONCE");
  if (once == NULL) return 1;
  const int fd = open(once, O_CREAT | O_EXCL | O_WRONLY, 0644);
  if (fd < 0) return 0;
  close(fd);
  return 1;
}

static int32_t compute(const double* job, int32_t k, double* result, int32_t capacity, int32_t* m,
                       void* context) {
  (void)context;
  if (k < 3) return 2;
  const double id = job[1];
  const int32_t c = (int32_t)job[2];
  if (c < 0 || c > capacity) return 4;
  pause_ms(job[0]);
  const char* die = getenv("SERVE_DIE_JOB");
  if (die != NULL && atof(die) == id && dies_here()) _Exit(1);
  const char* stop = getenv("SERVE_STOP_JOB");
  if (stop != NULL && atof(stop) == id && dies_here()) raise(SIGSTOP);
  for (int32_t i = 0; i < c; ++i) result[i] = i == 0 ? id : i == 1 ? 0.0 : id * 1000.0 + (i + 1);
  *m = c;
  return 0;
}

int main(void) {
  const char* start = getenv("SERVE_START_MS");
  if (start != NULL) pause_ms(atof(start));
  comm_serve(compute, NULL);
}
