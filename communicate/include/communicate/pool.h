// A pool of worker tasks, master side: the farm as a library for a program
// of one's own, typically an optimiser that evaluates a population
// generation after generation on the same workers.
//
//   communicate::PoolSettings settings;        // torvo, 5 workers
//   settings.workers = 8;
//   settings.journal = "run.journal";          // resumable after a kill
//   communicate::Pool pool;
//   if (auto st = pool.open(settings); !st) { report(st.message()); ... }
//   for (each generation) {
//     std::int32_t m = 0;                      // values per individual out
//     if (auto st = pool.evaluate(inputs, n, k, results, 0, m); !st) ...
//   }
//   pool.close();                              // or leave it to ~Pool
//
// open starts `workers` tasks of the worker program over the hosts of the
// virtual machine (the own host first, then one host further per task,
// round robin), sends them their task ids and, when asked, opens the run's
// services: a journal that keeps every result (a program started again
// with the same journal gets back every result it had, without computing
// it), a job log, a progress line and a summary on standard error. A pool
// of more than COMM_MAX_TASKS workers sends each member the task ids of
// its block of COMM_MAX_TASKS (members 33*(i div 33) on), so that its
// member index is i mod 33. No more tasks go to one host than its daemon
// can hold (host_full).
//
// evaluate hands individuals 0 .. n-1 (k values each, individual p at
// inputs[k*p .. k*p+k-1]) out as jobs, one outstanding job per worker,
// and returns when every individual has its result: m values each, the
// same m for all, individual p's at results[stride*p .. stride*p+m-1]
// (stride 0: m, packed). Any number of calls, of any size, on one pool:
// the workers stay up between them. A worker that is lost (its task ends,
// its host leaves the virtual machine) costs only the job it held, which
// goes to another worker; it is replaced as the settings say, and the next
// call goes on with the pool as it is. submit hands individuals out
// without waiting, each with an id (from 1 in each pool); wait returns any
// one finished job; cancel drops a job. evaluate is submit and a wait for
// its own jobs: the results of jobs submitted before stay for wait.
//
// A job lost with its worker 3 times (a timeout counts) stops the pool, or
// with `failed` = FailedJobs::return_failed comes back with outcome failed
// (no values from wait; NaN values and Outcome::failed from evaluate) while
// the pool goes on.
//
// close sends every worker the stop notice; the notices leave the process
// by the time it ends. Destroying an open Pool closes it.
//
// Statuses. Every call returns a Status: ok, or what went wrong and a
// sentence saying so, which the caller may print. Nothing ends the process
// but a termination signal: SIGTERM, SIGINT or SIGHUP, taken while a pool
// waits, kill the workers of every open pool, force their journals to
// disk, end their job logs and summaries, and end the process by that
// signal (status 128+signal), as guard_master() describes. A call that
// stops after an error kills the pool's workers: the pool can then only be
// closed (StatusCode::stopped for every other call), and a new one opened.
//
// The pool prints nothing on standard output (but the classic ERROR
// records with queue_records). The library's trace records (the hosts, the
// placement of every worker, LOST and REPLACED records) go to output
// channel 1, the file fort.1 of the working directory, as the library's
// records always do. Several pools may be open at once, each its own
// program, workers, settings and services; call them from one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "communicate/pool_constants.h"
#include "communicate/status.h"
#include "communicate/version.h"
#include "communicate/vm.h"

namespace communicate {

// How the progress of the pool's jobs is shown on standard error.
enum class PoolProgress : std::int32_t {
  // not at all
  off = COMM_PROGRESS_OFF,
  // one line kept up to date when standard error is a terminal
  terminal = COMM_PROGRESS_TERMINAL,
  // also plain lines, at most one a second, when it is not
  always = COMM_PROGRESS_ALWAYS,
};

// Which virtual machine the pool runs on.
enum class PoolVm : std::int32_t {
  // the daemon that runs for this user and PVM_TMP
  running = COMM_VM_RUNNING,
  // a private one for the pool: the hostfile's hosts, else the Slurm
  // allocation's nodes, else this host
  private_vm = COMM_VM_PRIVATE,
};

// How jobs and results travel between the pool and its workers.
enum class PoolRoute : std::int32_t {
  // through the daemons of the virtual machine (PVM's default route)
  daemon = COMM_ROUTE_DAEMON,
  // over a link of their own between the master and each worker
  // (PvmRouteDirect), which the pool asks for before the first spawn
  direct = COMM_ROUTE_DIRECT,
};

// What a job lost with its worker 3 times does.
enum class FailedJobs : std::int32_t {
  stop = COMM_FAILED_STOP,             // it stops the pool
  return_failed = COMM_FAILED_RETURN,  // it comes back failed and the pool goes on
};

// How a job ended.
enum class Outcome : std::int32_t {
  done = COMM_OUTCOME_DONE,
  failed = COMM_OUTCOME_FAILED,
};

using JobId = std::int64_t;

// A finished job as wait returns it: its id, its outcome and its number of
// values.
struct JobResult {
  JobId id = 0;
  Outcome outcome = Outcome::done;
  std::int32_t m = 0;
};

// The settings of a pool, the same as the C struct comm_pool_settings
// (communicate/pool_settings.h) in C++'s types.
struct PoolSettings {
  // The worker program: a name PVM looks up in the hosts' ep= path, or a
  // path (a relative one is taken from the working directory at open).
  std::string_view program = "torvo";
  std::int32_t workers = 5;  // 1 or more
  // Placement: the host list of the virtual machine, turned to start at
  // the own host, turned on by `start` hosts before the first task and by
  // `shift` hosts after each task (both >= 0).
  std::int32_t start = 0;
  std::int32_t shift = 1;
  // Policies (master.h, QueuePolicy): seconds a job may run before
  // its worker is killed (0.001 .. 2000000); the straggler factor (1 ..
  // 1000); replacement of lost workers, at most max_replacements of them
  // in each evaluation, and in each batch of jobs submitted while none was
  // without a result (default twice the workers).
  std::optional<double> job_timeout;
  std::optional<double> straggler;
  bool respawn = true;
  std::optional<std::int32_t> max_replacements;
  FailedJobs failed = FailedJobs::stop;
  // Run services. The journal and the job log are files (relative names
  // in the working directory); a journal that holds results makes the job
  // log be appended to, as the run it continues left it.
  std::optional<std::string_view> journal;
  std::optional<std::string_view> job_log;
  // The number of evaluations the program makes, when it knows: a journal
  // with results of a later evaluation is then refused at open.
  std::optional<std::int32_t> evaluations;
  PoolProgress progress = PoolProgress::off;
  bool summary = false;  // a summary on standard error when the pool closes
  // The virtual machine: the one running, or a private one of the hosts
  // of `hostfile` (which implies it); `exports` names more variables for
  // the workers, separated by blanks or commas (TORVO_OUT and
  // TORVO_DELAY_MS go whenever they are set).
  PoolVm vm = PoolVm::running;
  std::optional<std::string_view> hostfile;
  std::optional<std::string_view> exports;
  PoolRoute route = PoolRoute::daemon;
  // Individuals per message, 1 .. 1000: workers on the serve loop get up
  // to that many in one message (their fair share of what is left) once
  // they have said they take chunks; other workers get single jobs.
  std::int32_t chunk = 1;
  // An evaluation that stops writes the classic job queue's ERROR record
  // on standard output, as x_cque_c does (the shipped master's output).
  bool queue_records = false;
  // Whose words the virtual machine's messages use: the pool's settings,
  // or the options of the shipped master (C++ only; whose workers, on a
  // running virtual machine, also get no default TORVO_OUT).
  VmCaller vm_caller = VmCaller::pool;
  // A status page in the browser and its JSON API, on "HOST:PORT" (the
  // loopback address for ":PORT" or "PORT"; port 0: any free one): its
  // address, with the run's token, goes to standard error at prepare
  // (README.md, "The status page"). An address that cannot be listened on
  // refuses the pool with status_page_refused. None or empty: no page.
  std::optional<std::string_view> status;
};

class PoolCore;

// One pool; movable, not copyable; an open pool closes in its destructor
// (a status it cannot hand back then is dropped).
class Pool {
 public:
  Pool();
  ~Pool();
  Pool(Pool&& other) noexcept;
  Pool& operator=(Pool&& other) noexcept;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // open = prepare + connect + start; a program that must refuse a run
  // before it starts anything (a job log that cannot be created) calls
  // them one by one.
  [[nodiscard]] Status open(const PoolSettings& settings);
  // Checks the settings and opens the run services (reads the journal,
  // creates or continues the job log); needs no virtual machine.
  [[nodiscard]] Status prepare(const PoolSettings& settings);
  // Makes sure of the virtual machine (a private one started when asked),
  // the worker program and the exports.
  [[nodiscard]] Status connect();
  // Starts the workers.
  [[nodiscard]] Status start();
  // Whether the journal holds results of other input for the next
  // evaluation, with these inputs (ok when it holds none or matching ones).
  [[nodiscard]] Status check_journal(std::span<const double> inputs, std::int32_t n,
                                     std::int32_t k) const;

  // Evaluates n individuals of k values (n * k values of `inputs`); m, the
  // values per individual (the same for all), comes back in `m`,
  // individual p's at results[stride*p .. +m-1] (stride 0: packed), and
  // each one's outcome in `outcomes` when it is given (n entries). A failed
  // individual's results are NaN. Results that do not fit `results`
  // (does_not_fit), or an empty `results`, stay in the pool for results().
  [[nodiscard]] Status evaluate(std::span<const double> inputs, std::int32_t n, std::int32_t k,
                                std::span<double> results, std::int32_t stride, std::int32_t& m,
                                std::span<Outcome> outcomes = {});
  // The results the last evaluation kept in the pool.
  [[nodiscard]] Status results(std::span<double> results, std::int32_t stride,
                               std::span<Outcome> outcomes = {});
  // Submits n individuals of k values; their ids are first .. first+n-1.
  [[nodiscard]] Status submit(std::span<const double> inputs, std::int32_t n, std::int32_t k,
                              JobId& first);
  // Any one finished job: its id, outcome and m values into `results`.
  // `timeout` in seconds: < 0 waits as long as it takes, 0 only looks.
  // StatusCode::timeout when none finished in that time, idle when no job
  // is submitted whose result has not been taken, does_not_fit (with
  // `result` told) when its values do not fit: it can be taken again.
  [[nodiscard]] Status wait(double timeout, std::span<double> results, JobResult& result);
  // A job that waits is dropped; one that runs has its result dropped when
  // it comes; one finished whose result is not taken is dropped. None of
  // them comes out of wait. unknown_job for any other id.
  [[nodiscard]] Status cancel(JobId id);
  // Jobs submitted whose result has not been taken.
  std::int64_t pending() const;
  // The members of the pool (lost ones included); 0 when it is not open.
  std::int32_t workers() const;
  // The status page's address with its token, "" without a page; the JSON
  // its /api/status answers now, "" without a page.
  std::string status_url() const;
  std::string status_json() const;
  bool is_open() const;
  [[nodiscard]] Status close();

 private:
  std::unique_ptr<PoolCore> core_;
};

}  // namespace communicate
