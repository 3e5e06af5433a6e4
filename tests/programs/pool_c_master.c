/* pool_c_master: a master on the pool's C interface (communicate/pool_c.h),
 * for the tests of the pool. It carries out the steps its arguments name,
 * in order, and prints one line per step on standard output:
 *
 *   open:PROGRAM:WORKERS:RESPAWN:JOURNAL:JOBLOG[:TIMEOUT][:NAME=VALUE ...]
 *                       comm_pool_open ("-" for no journal or job log,
 *                       RESPAWN 0 or 1, TIMEOUT the job timeout in
 *                       seconds; NAME=VALUE sets the integer setting NAME:
 *                       failed, summary, progress, chunk, route, start,
 *                       shift, max_replacements, evaluations, vm;
 *                       hostfile=FILE names the hostfile)
 *                       -> "open <status>"
 *   use:SLOT            the steps that follow act on pool SLOT (0 .. 7, 0
 *                       at first); each slot holds one handle
 *                       -> "use <slot>"
 *   eval:N:K:C:DELAY[:ROWS[:CAPACITY]]
 *                       one evaluation of N individuals of K values for
 *                       worktest_worker: individual p (from 1) of the e-th
 *                       evaluation is the job delay DELAY ms, id 1000*e+p,
 *                       C result values, then zeros; ROWS is the room for
 *                       each individual's results (default C), CAPACITY
 *                       the capacity passed (default N*ROWS)
 *                       -> "eval <e> <status> m=<m> results=ok|bad" and
 *                       " failed=<p>,<p>..." when individuals failed
 *   submit:N:K:C:DELAY  submits N such individuals, id 1000000+s*1000+p
 *                       for the s-th submit -> "submit <status> first=<id>"
 *   wait[:TIMEOUT]      comm_pool_wait (default: no time limit) ->
 *                       "wait <status> id=<id> m=<m> outcome=<o> results=ok|bad"
 *   timed:TIMEOUT       comm_pool_wait with TIMEOUT seconds, timed ->
 *                       "timed <status> waited=<w>", w "full" when the
 *                       call took TIMEOUT or more and less than TIMEOUT +
 *                       60 s, "short" or "long" when not
 *   waitall             waits until the pool is idle, checking every
 *                       result against its job -> "waitall <jobs> ok|bad
 *                       failed=<jobs failed> <status that ended it>"
 *   cancel:ID           comm_pool_cancel -> "cancel <status>"
 *   pending             -> "pending <n>"
 *   workers             -> "workers <n>"
 *   tasks               the tasks of this master in the virtual machine
 *                       (pvm_tasks) -> "tasks <n>"
 *   tasksgone           the same, once none is left or 10 s have passed
 *                       -> "tasksgone <n>"
 *   kill                SIGKILL to one worker task of this master (the one
 *                       with the lowest task id) -> "kill <tid>"
 *   close               comm_pool_close -> "close <status>"
 *   name:STATUS         comm_pool_status_name -> "name <text>"
 *   args                comm_pool_open with a NULL settings pointer and
 *                       comm_pool_evaluate with negative counts
 *                       -> "args <status> <status>"
 *   handle              installs a handler of the program's own for
 *                       SIGTERM, SIGINT and SIGHUP that counts each signal
 *                       -> "handle"
 *   raise:SIGNAL        raises SIGNAL (TERM, INT or HUP) -> "raise SIGNAL
 *                       handled" when the own handler took it, else "raise
 *                       SIGNAL not handled"
 *   version             comm_version() -> "version <text>"
 *   lastmessage         the message of the last failed call on this slot's
 *                       pool and of the process -> "lastmessage
 *                       pool=<text> process=<text>"
 *
 * A step that fails adds "message: <text>". "results=ok" means every
 * individual's results are its own: value 1 its id, value k (k >= 3) its
 * id * 1000 + k, as worktest_worker computes them, and NaN for a failed
 * one. The exit status is 0. */
#define _POSIX_C_SOURCE 200809L

#include <math.h>
#include <pvm3.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "communicate/pool_c.h"

enum { kMaxFields = 16, kFieldLength = 256, kSlots = 8 };

static comm_pool* pools[kSlots];
static int slot = 0;
static int evaluations = 0;
static int submits = 0;
/* The id value each submitted job carries, by pool job id, per slot. */
static double* slot_marks[kSlots];
static int64_t slot_nmarks[kSlots];
#define marks slot_marks[slot]
#define nmarks slot_nmarks[slot]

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

static void set(comm_pool_settings* s, const char* name, int32_t value) {
  if (strcmp(name, "failed") == 0) s->failed = value;
  if (strcmp(name, "summary") == 0) s->summary = value;
  if (strcmp(name, "progress") == 0) s->progress = value;
  if (strcmp(name, "chunk") == 0) s->chunk = value;
  if (strcmp(name, "route") == 0) s->route = value;
  if (strcmp(name, "start") == 0) s->start = value;
  if (strcmp(name, "shift") == 0) s->shift = value;
  if (strcmp(name, "max_replacements") == 0) s->max_replacements = value;
  if (strcmp(name, "evaluations") == 0) s->evaluations = value;
  if (strcmp(name, "vm") == 0) s->vm = value;
}

static void open_pool(char fields[kMaxFields][kFieldLength], int n) {
  comm_pool_settings settings;
  comm_pool_settings_init(&settings);
  settings.program = fields[1];
  settings.workers = (int32_t)atoi(fields[2]);
  settings.respawn = (int32_t)atoi(fields[3]);
  if (strcmp(fields[4], "-") != 0) settings.journal = fields[4];
  if (strcmp(fields[5], "-") != 0) settings.job_log = fields[5];
  for (int f = 6; f < n; ++f) {
    char* equals = strchr(fields[f], '=');
    if (equals == NULL) {
      settings.job_timeout = atof(fields[f]);
    } else {
      *equals = '\0';
      if (strcmp(fields[f], "hostfile") == 0) {
        settings.hostfile = equals + 1;
      } else {
        set(&settings, fields[f], (int32_t)atoi(equals + 1));
      }
    }
  }
  {
    comm_pool* opened = NULL;
    const int32_t status = comm_pool_open(&settings, &opened);
    if (status == COMM_POOL_OK) pools[slot] = opened;
    report("open", status);
  }
}

/* Whether `r` (m values) is the result of the job with id value `id`. */
static int result_of(const double* r, int32_t m, double id) {
  if (m >= 1 && r[0] != id) return 0;
  for (int32_t j = 2; j < m; ++j) {
    if (r[j] != id * 1000.0 + j + 1) return 0;
  }
  return 1;
}

static int failed_result(const double* r, int32_t m) {
  for (int32_t j = 0; j < m; ++j) {
    if (!isnan(r[j])) return 0;
  }
  return 1;
}

/* The inputs of n individuals of k values: delay, id value, count. */
static double* individuals(int32_t n, int32_t k, double delay, int32_t c, double first_id) {
  double* inputs = calloc((size_t)(n > 0 ? n : 1) * (size_t)(k > 0 ? k : 1), sizeof(double));
  for (int32_t p = 0; p < n && k >= 5; ++p) {
    double* job = inputs + (size_t)p * (size_t)k;
    job[0] = delay;
    job[1] = first_id + p;
    job[2] = c;
  }
  return inputs;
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
  double* inputs = individuals(n, k, delay, c, 1000.0 * evaluations + 1);
  const int64_t reach = (int64_t)(n > 0 ? n : 0) * (rows > 0 ? rows : 0);
  double* results = calloc((size_t)(reach > 0 ? reach : 1), sizeof(double));
  int32_t* outcomes = calloc((size_t)(n > 0 ? n : 1), sizeof(int32_t));
  const int64_t capacity = n_fields > 6 ? (int64_t)atoll(fields[6]) : reach;
  status = comm_pool_evaluate(slot >= 0 ? pools[slot] : NULL, inputs, n, k, results, capacity, rows,
                              &m, outcomes);
  for (int32_t p = 0; status == COMM_POOL_OK && p < n; ++p) {
    const double* r = results + (size_t)p * (size_t)rows;
    if (outcomes[p] == COMM_OUTCOME_FAILED) {
      ok = ok && failed_result(r, m);
    } else {
      ok = ok && result_of(r, m, 1000.0 * evaluations + p + 1);
    }
  }
  printf("eval %d %d m=%d results=%s", evaluations, (int)status, (int)m, ok ? "ok" : "bad");
  if (status == COMM_POOL_OK) {
    const char* separator = " failed=";
    for (int32_t p = 0; p < n; ++p) {
      if (outcomes[p] != COMM_OUTCOME_FAILED) continue;
      printf("%s%d", separator, (int)p + 1);
      separator = ",";
    }
  }
  printf("\n");
  if (status != COMM_POOL_OK) printf("message: %s\n", comm_pool_message());
  free(inputs);
  free(results);
  free(outcomes);
}

static void submit(char fields[kMaxFields][kFieldLength]) {
  const int32_t n = (int32_t)atoi(fields[1]);
  const int32_t k = (int32_t)atoi(fields[2]);
  const int32_t c = (int32_t)atoi(fields[3]);
  const double delay = atof(fields[4]);
  ++submits;
  const double first_mark = 1000000.0 + 1000.0 * submits + 1;
  double* inputs = individuals(n, k, delay, c, first_mark);
  comm_job_id first = 0;
  const int32_t status = comm_pool_submit(pools[slot], inputs, n, k, &first);
  if (status == COMM_POOL_OK && n > 0) {
    if (first + n > nmarks) {
      const int64_t grown = (first + n) * 2;
      marks = realloc(marks, (size_t)grown * sizeof(double));
      for (int64_t i = nmarks; i < grown; ++i) marks[i] = 0.0;
      nmarks = grown;
    }
    for (int32_t p = 0; p < n; ++p) marks[first + p] = first_mark + p;
  }
  printf("submit %d first=%lld\n", (int)status, (long long)first);
  if (status != COMM_POOL_OK) printf("message: %s\n", comm_pool_message());
  free(inputs);
}

/* One wait; *good says whether the result is the job's own. */
static int32_t wait_one(double timeout, comm_job_id* id, int32_t* m, int32_t* outcome, int* good) {
  static double results[COMM_MAX_VALUES];
  const int32_t status =
      comm_pool_wait(pools[slot], timeout, id, results, COMM_MAX_VALUES, m, outcome);
  *good = 1;
  if (status == COMM_POOL_OK) {
    if (*outcome == COMM_OUTCOME_FAILED) {
      *good = *m == 0;
    } else {
      *good = *id > 0 && *id < nmarks && result_of(results, *m, marks[*id]);
    }
  }
  return status;
}

static void wait_step(char fields[kMaxFields][kFieldLength], int n) {
  comm_job_id id = 0;
  int32_t m = 0;
  int32_t outcome = 0;
  int good = 1;
  const int32_t status = wait_one(n > 1 ? atof(fields[1]) : -1.0, &id, &m, &outcome, &good);
  printf("wait %d id=%lld m=%d outcome=%d results=%s\n", (int)status, (long long)id, (int)m,
         (int)outcome, good ? "ok" : "bad");
  if (status != COMM_POOL_OK) printf("message: %s\n", comm_pool_message());
}

static double monotonic_seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static void timed_step(char fields[kMaxFields][kFieldLength]) {
  comm_job_id id = 0;
  int32_t m = 0;
  int32_t outcome = 0;
  int good = 1;
  const double timeout = atof(fields[1]);
  const double began = monotonic_seconds();
  const int32_t status = wait_one(timeout, &id, &m, &outcome, &good);
  const double took = monotonic_seconds() - began;
  /* The pool counts whole milliseconds of the same clock. */
  const char* waited = took < timeout - 0.002 ? "short" : took >= timeout + 60.0 ? "long" : "full";
  printf("timed %d waited=%s\n", (int)status, waited);
  if (status != COMM_POOL_OK) printf("message: %s\n", comm_pool_message());
}

static void wait_all(void) {
  int64_t jobs = 0;
  int64_t failed = 0;
  int all_good = 1;
  int32_t status = COMM_POOL_OK;
  char* seen = calloc((size_t)(nmarks > 0 ? nmarks : 1), 1);
  for (;;) {
    comm_job_id id = 0;
    int32_t m = 0;
    int32_t outcome = 0;
    int good = 1;
    status = wait_one(-1.0, &id, &m, &outcome, &good);
    if (status != COMM_POOL_OK) break;
    ++jobs;
    if (outcome == COMM_OUTCOME_FAILED) ++failed;
    /* Each job once. */
    if (id <= 0 || id >= nmarks || seen[id]) good = 0;
    if (id > 0 && id < nmarks) seen[id] = 1;
    all_good = all_good && good;
  }
  printf("waitall %lld %s failed=%lld %d\n", (long long)jobs, all_good ? "ok" : "bad",
         (long long)failed, (int)status);
  if (status != COMM_POOL_IDLE) printf("message: %s\n", comm_pool_message());
  free(seen);
}

/* The tasks of this master in the virtual machine. */
static int own_tasks(int* lowest, int* pid) {
  struct pvmtaskinfo* tasks = NULL;
  int ntask = 0;
  const int me = pvm_mytid();
  int count = 0;
  *lowest = -1;
  *pid = 0;
  if (pvm_tasks(0, &ntask, &tasks) < 0) return -1;
  for (int i = 0; i < ntask; ++i) {
    if (tasks[i].ti_ptid != me) continue;
    ++count;
    if (*lowest < 0 || tasks[i].ti_tid < *lowest) {
      *lowest = tasks[i].ti_tid;
      *pid = tasks[i].ti_pid;
    }
  }
  return count;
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
  int lowest = -1;
  int pid = 0;
  if (own_tasks(&lowest, &pid) < 0) {
    printf("kill failed\n");
    return;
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
    } else if (strcmp(fields[0], "use") == 0 && n >= 2) {
      slot = atoi(fields[1]) % kSlots;
      printf("use %d\n", slot);
    } else if (strcmp(fields[0], "eval") == 0 && n >= 5) {
      evaluate(fields, n);
    } else if (strcmp(fields[0], "submit") == 0 && n >= 5) {
      submit(fields);
    } else if (strcmp(fields[0], "wait") == 0) {
      wait_step(fields, n);
    } else if (strcmp(fields[0], "timed") == 0 && n > 1) {
      timed_step(fields);
    } else if (strcmp(fields[0], "waitall") == 0) {
      wait_all();
    } else if (strcmp(fields[0], "cancel") == 0 && n >= 2) {
      report("cancel", comm_pool_cancel(pools[slot], (comm_job_id)atoll(fields[1])));
    } else if (strcmp(fields[0], "pending") == 0) {
      printf("pending %lld\n", (long long)comm_pool_pending(pools[slot]));
    } else if (strcmp(fields[0], "workers") == 0) {
      printf("workers %d\n", (int)comm_pool_workers(pools[slot]));
    } else if (strcmp(fields[0], "tasks") == 0) {
      int lowest = 0;
      int pid = 0;
      printf("tasks %d\n", own_tasks(&lowest, &pid));
    } else if (strcmp(fields[0], "tasksgone") == 0) {
      /* A killed task takes a moment to leave: 10 s is a wide bound. */
      int lowest = 0;
      int pid = 0;
      int left = own_tasks(&lowest, &pid);
      for (int tries = 0; left > 0 && tries < 200; ++tries) {
        const struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, NULL);
        left = own_tasks(&lowest, &pid);
      }
      printf("tasksgone %d\n", left);
    } else if (strcmp(fields[0], "kill") == 0) {
      kill_worker();
    } else if (strcmp(fields[0], "close") == 0) {
      report("close", comm_pool_close(pools[slot]));
      pools[slot] = NULL;
    } else if (strcmp(fields[0], "name") == 0 && n >= 2) {
      printf("name %s\n", comm_pool_status_name((int32_t)atoi(fields[1])));
    } else if (strcmp(fields[0], "handle") == 0) {
      handle_signals();
    } else if (strcmp(fields[0], "raise") == 0 && n >= 2) {
      raise_signal(fields[1]);
    } else if (strcmp(fields[0], "lastmessage") == 0) {
      printf("lastmessage pool=%s process=%s\n", comm_pool_last_message(pools[slot]),
             comm_pool_message());
    } else if (strcmp(fields[0], "version") == 0) {
      printf("version %s\n", comm_version());
    } else if (strcmp(fields[0], "args") == 0) {
      comm_pool* none = NULL;
      int32_t m = 0;
      double values[5] = {0};
      const int32_t open_status = comm_pool_open(NULL, &none);
      const int32_t eval_status =
          comm_pool_evaluate(pools[slot], values, -1, 5, values, 0, 0, &m, NULL);
      printf("args %d %d\n", (int)open_status, (int)eval_status);
    } else {
      printf("unknown step %s\n", argv[a]);
    }
    fflush(stdout);
  }
  for (slot = 0; slot < kSlots; ++slot) free(marks);
  return 0;
}
