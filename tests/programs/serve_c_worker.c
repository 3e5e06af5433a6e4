/* serve_c_worker: a worker in C on the serve loop (comm_serve), for the
 * tests of the loop with serve_master: every value v of a job gives 2v; a
 * job whose first value is -1 makes the function return 3, which ends the
 * worker. The context counts the calls (it must come back as given). */
#include <stddef.h>

#include "communicate/communicate_c.h"

static int32_t twice(const double* job, int32_t k, double* result, int32_t capacity, int32_t* m,
                     void* context) {
  int32_t* calls = (int32_t*)context;
  ++*calls;
  if (k > 0 && job[0] == -1.0) return 3;
  for (int32_t i = 0; i < k && i < capacity; ++i) result[i] = 2.0 * job[i];
  *m = k;
  return 0;
}

int main(void) {
  static int32_t calls = 0;
  comm_serve(twice, &calls);
}
