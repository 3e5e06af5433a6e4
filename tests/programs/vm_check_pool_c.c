/* vm_check_pool_c: a master on the pool's C interface (communicate/pool_c.h)
 * for the tests of the virtual machine's checks:
 *
 *   vm_check_pool_c [PROGRAM [EXPORTS [VM [HOSTFILE]]]]
 *
 * opens a pool of one worker of PROGRAM (default torvo; "-" for the
 * default), evaluates one individual of 20 values and closes the pool.
 * EXPORTS ("-" for none), VM (running or private) and HOSTFILE are the
 * settings of the same names. It says the
 * outcome in one line on standard error, "status <n>: <message>" for the
 * first call that failed, "status 0" when none did, prints nothing on
 * standard output, and exits with that status. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "communicate/pool_c.h"

enum { kValues = 20 };

/* The argument at `index`, NULL when it is missing or "-". */
static const char* argument(int argc, char** argv, int index) {
  if (index >= argc || strcmp(argv[index], "-") == 0) return NULL;
  return argv[index];
}

int main(int argc, char** argv) {
  comm_pool_settings settings;
  comm_pool* pool = NULL;
  double inputs[kValues];
  double results[COMM_MAX_VALUES];
  int32_t m = 0;
  int32_t status;
  int i;

  comm_pool_settings_init(&settings);
  settings.program = argument(argc, argv, 1);
  settings.workers = 1;
  settings.exports = argument(argc, argv, 2);
  if (argument(argc, argv, 3) != NULL && strcmp(argv[3], "private") == 0) {
    settings.vm = COMM_VM_PRIVATE;
  }
  settings.hostfile = argument(argc, argv, 4);
  for (i = 0; i < kValues; ++i) inputs[i] = i % 2 == 0 ? 300.0 + i : 0.5;

  status = comm_pool_open(&settings, &pool);
  if (status == COMM_POOL_OK) {
    status = comm_pool_evaluate(pool, inputs, 1, kValues, results, COMM_MAX_VALUES, 0, &m, NULL);
    if (status != COMM_POOL_OK) {
      fprintf(stderr, "status %d: %s\n", (int)status, comm_pool_message());
      comm_pool_close(pool);
      return (int)status;
    }
    status = comm_pool_close(pool);
  }
  if (status != COMM_POOL_OK) {
    fprintf(stderr, "status %d: %s\n", (int)status, comm_pool_message());
  } else {
    fprintf(stderr, "status 0\n");
  }
  return (int)status;
}
