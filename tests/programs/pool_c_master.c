/* pool_c_master: a master on the pool's C interface (communicate/pool_c.h),
 * for the tests of the pool. It carries out the steps its arguments name,
 * in order, and prints one line per step on standard output:
 *
 *   open:PROGRAM:WORKERS:RESPAWN:JOURNAL:JOBLOG[:TIMEOUT]
 *                       comm_pool_open ("-" for no journal or job log,
 *                       RESPAWN 0 or 1, TIMEOUT the job timeout in
 *                       seconds) -> "open <status>"
 *   eval:N:K:C:DELAY[:ROWS]
 *                       one evaluation of N individuals of K values for
 *                       worktest_worker: individual p (from 1) of the e-th
 *                       evaluation is the job delay DELAY ms, id 1000*e+p,
 *                       C result values, then zeros; ROWS is the room for
 *                       each individual's results (default C)
 *                       -> "eval <e> <status> m=<m> results=ok|bad"
 *   kill                SIGKILL to one worker task of this master (the one
 *                       with the lowest task id) -> "kill <tid>"
 *   close               comm_pool_close -> "close <status>"
 *   args                comm_pool_open with a NULL settings pointer and
 *                       comm_pool_evaluate with negative counts
 *                       -> "args <status> <status>"
 *   handle              installs a handler of the program's own for
 *                       SIGTERM, SIGINT and SIGHUP that counts each signal
 *                       -> "handle"
 *   raise:SIGNAL        raises SIGNAL (TERM, INT or HUP) -> "raise SIGNAL
 *                       handled" when the own handler took it, else "raise
 *                       SIGNAL not handled"
 *
 * A step that fails adds "message: <text>". "results=ok" means every
 * individual's results are its own: value 1 its id, value k (k >= 3) its
 * id * 1000 + k, as worktest_worker computes them. The exit status is 0. */
#define _POSIX_C_SOURCE 200809L

#include <pvm3.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "communicate/pool_c.h"

enum { kMaxFields = 8, kFieldLength = 256 };

static comm_pool* pool = NULL;
static int evaluations = 0;
static double inputs[COMM_MAX_VALUES];
static double results[COMM_MAX_VALUES];

/* Splits `arg` at ':' into at most kMaxFields fields; returns how many. */
static int split(const char* arg, char fields[kMaxFields][kFieldLength]) {
  int n = 0;
  const char* at = arg;
  while (n < kMaxFields) {
    const char* end = strchr(at, ':');
    size_t length = end != NULL ? (size_t)(end - at) : strlen(at);
    if (length >= kFieldLength) length = kFieldLength - 1;
    memcpy(fields[n], at, length);
    fields[n][length] = '\0';
    ++n;
    if (end == NULL) break;
    at = end + 1;
  }
  return n;
}

static void report(const char* step, int32_t status) {
  printf("%s %d\n", step, (int)status);
  if (status != COMM_POOL_OK) printf("message: %s\n", comm_pool_message());
}

static void open_pool(char fields[kMaxFields][kFieldLength], int n) {
  comm_pool_settings settings;
  comm_pool_settings_init(&settings);
  settings.program = fields[1];
  settings.workers = (int32_t)atoi(fields[2]);
  settings.respawn = (int32_t)atoi(fields[3]);
  if (strcmp(fields[4], "-") != 0) settings.journal = fields[4];
  if (strcmp(fields[5], "-") != 0) settings.job_log = fields[5];
  if (n > 6) settings.job_timeout = atof(fields[6]);
  {
    comm_pool* opened = NULL;
    const int32_t status = comm_pool_open(&settings, &opened);
    if (status == COMM_POOL_OK) pool = opened; /* a refused second open keeps the first */
    report("open", status);
  }
}

static void evaluate(char fields[kMaxFields][kFieldLength], int n_fields) {
  const int32_t n = (int32_t)atoi(fields[1]);
  const int32_t k = (int32_t)atoi(fields[2]);
  const int32_t c = (int32_t)atoi(fields[3]);
  const double delay = atof(fields[4]);
  const int32_t rows = n_fields > 5 ? (int32_t)atoi(fields[5]) : c;
  int32_t m = 0;
  int32_t status;
  int ok = 1;
  ++evaluations;
  memset(inputs, 0, sizeof inputs);
  for (int32_t p = 0; p < n && (int64_t)(p + 1) * k <= COMM_MAX_VALUES && k >= 5; ++p) {
    double* job = inputs + (size_t)p * (size_t)k;
    job[0] = delay;
    job[1] = 1000.0 * evaluations + p + 1;
    job[2] = c;
  }
  {
    const int64_t reach = (int64_t)n * rows;
    const int32_t capacity =
        reach < 0 ? 0 : (int32_t)(reach > COMM_MAX_VALUES ? COMM_MAX_VALUES : reach);
    status = comm_pool_evaluate(pool, n, k, inputs, capacity, results, rows, &m);
  }
  for (int32_t p = 0; status == COMM_POOL_OK && p < n; ++p) {
    const double* r = results + (size_t)p * (size_t)rows;
    const double id = 1000.0 * evaluations + p + 1;
    if (m >= 1 && r[0] != id) ok = 0;
    for (int32_t j = 2; j < m; ++j) {
      if (r[j] != id * 1000.0 + j + 1) ok = 0;
    }
  }
  printf("eval %d %d m=%d results=%s\n", evaluations, (int)status, (int)m, ok ? "ok" : "bad");
  if (status != COMM_POOL_OK) printf("message: %s\n", comm_pool_message());
}

static volatile sig_atomic_t handled[3];

/* The program's own handler: counts the signal. */
static void own_handler(int signal_number) {
  const int k = signal_number == SIGTERM ? 0 : signal_number == SIGINT ? 1 : 2;
  handled[k] = handled[k] + 1;
}

static void handle_signals(void) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = own_handler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGHUP, &action, NULL);
  printf("handle\n");
}

static void raise_signal(const char* name) {
  const int signal_number = strcmp(name, "TERM") == 0  ? SIGTERM
                            : strcmp(name, "INT") == 0 ? SIGINT
                                                       : SIGHUP;
  const int k = signal_number == SIGTERM ? 0 : signal_number == SIGINT ? 1 : 2;
  const sig_atomic_t before = handled[k];
  raise(signal_number);
  printf("raise %s %s\n", name, handled[k] > before ? "handled" : "not handled");
}

/* Kills the worker task of this master with the lowest task id. */
static void kill_worker(void) {
  struct pvmtaskinfo* tasks = NULL;
  int ntask = 0;
  const int me = pvm_mytid();
  int lowest = -1;
  int pid = 0;
  if (pvm_tasks(0, &ntask, &tasks) < 0) {
    printf("kill failed\n");
    return;
  }
  for (int i = 0; i < ntask; ++i) {
    if (tasks[i].ti_ptid == me && (lowest < 0 || tasks[i].ti_tid < lowest)) {
      lowest = tasks[i].ti_tid;
      pid = tasks[i].ti_pid;
    }
  }
  if (pid > 0) kill(pid, SIGKILL);
  printf("kill %d\n", lowest);
}

int main(int argc, char** argv) {
  char fields[kMaxFields][kFieldLength];
  for (int a = 1; a < argc; ++a) {
    const int n = split(argv[a], fields);
    if (strcmp(fields[0], "open") == 0 && n >= 6) {
      open_pool(fields, n);
    } else if (strcmp(fields[0], "eval") == 0 && n >= 5) {
      evaluate(fields, n);
    } else if (strcmp(fields[0], "kill") == 0) {
      kill_worker();
    } else if (strcmp(fields[0], "close") == 0) {
      report("close", comm_pool_close(pool));
      pool = NULL;
    } else if (strcmp(fields[0], "handle") == 0) {
      handle_signals();
    } else if (strcmp(fields[0], "raise") == 0 && n >= 2) {
      raise_signal(fields[1]);
    } else if (strcmp(fields[0], "args") == 0) {
      comm_pool* none = NULL;
      int32_t m = 0;
      const int32_t open_status = comm_pool_open(NULL, &none);
      const int32_t eval_status = comm_pool_evaluate(pool, -1, 5, inputs, 0, results, 0, &m);
      printf("args %d %d\n", (int)open_status, (int)eval_status);
    } else {
      printf("unknown step %s\n", argv[a]);
    }
    fflush(stdout);
  }
  return 0;
}
