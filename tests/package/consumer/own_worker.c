/* own_worker: a worker of one's own on the installed library's serve loop.
 * Value j of a job's result is 3 x_j + j, so that the program that sent
 * the job can check every value exactly. A job whose first value is
 * negative crashes the worker (abort, no core file), as a model that meets
 * an input it cannot handle would. Its task output file, in $TORVO_OUT, is
 * own_worker_std<tid>. */
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include "communicate/communicate_c.h"

static int32_t model(const double* job, int32_t k, double* result, int32_t capacity, int32_t* m,
                     void* context) {
  (void)context;
  if (k > 0 && job[0] < 0.0) abort();
  for (int32_t j = 0; j < k && j < capacity; ++j) result[j] = 3.0 * job[j] + (double)j;
  *m = k;
  return 0;
}

int main(void) {
  const struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  static const char exec[] = "own_worker";
  comm_serve_n(exec, (int32_t)strlen(exec), COMM_PARENT_GROUP, (int32_t)strlen(COMM_PARENT_GROUP),
               "TORVO_OUT", 9, model, NULL);
}
