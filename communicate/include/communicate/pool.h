// A pool of worker tasks, master side: the farm as a library for a program
// of one's own, typically an optimiser that evaluates a population
// generation after generation on the same workers.
//
//   communicate::PoolSettings settings;        // torvo, 5 workers
//   settings.workers = 8;
//   settings.journal = "run.journal";          // resumable after a kill
//   communicate::Pool pool;
//   if (auto st = pool.open(settings); !st) { report(st.message); ... }
//   for (each generation) {
//     std::int32_t m = 0;                      // values per individual out
//     if (auto st = pool.evaluate(inputs, n, k, results, m); !st) ...
//   }
//   pool.close();                              // or leave it to ~Pool
//
// open starts `workers` tasks of the worker program over the hosts of the
// virtual machine (the own host first, then one host further per task,
// round robin), sends them the group's task ids and, when asked, opens the
// run aids: a journal that keeps every result (a program started again
// with the same journal gets back every result it had, without computing
// it), a job log, a progress line and a summary on standard error.
//
// evaluate hands individuals 1 .. n (k values each, individual p at
// inputs[k*(p-1) .. k*p-1]) out as jobs, one outstanding job per worker,
// and returns when every individual has its result: m values each, the
// same m for all, individual p's at results[m*(p-1) .. m*p-1]. Any number
// of calls, of any size, on one pool: the workers stay up between them. A
// worker that is lost (its task ends, its host leaves the virtual machine)
// costs only the job it held, which goes to another worker; it is replaced
// as the settings say, and the next call goes on with the pool as it is.
//
// close sends every worker the stop notice; the notices leave the process
// by the time it ends (the library waits for that at exit, or at the next
// open). Destroying an open Pool closes it.
//
// Statuses. Every call returns a PoolStatus: ok, or what went wrong and a
// sentence saying so, which the caller may print. Nothing ends the process
// but a termination signal: SIGTERM, SIGINT or SIGHUP, taken while the
// pool waits, kill its workers, force its journal to disk, end its job log
// and summary, and end the process by that signal (status 128+signal), as
// guard_master() describes. An evaluation that stops after an error kills
// the pool's workers: the pool can then only be closed (PoolError::stopped
// for every other call), and a new one opened.
//
// The pool prints nothing on standard output. The library's trace records
// (the hosts, the placement of every worker, LOST and REPLACED records) go
// to output channel 1, the file fort.1 of the working directory, as the
// library's records always do. One pool at a time per process.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "communicate/pool_constants.h"

namespace communicate {

// The values of COMM_POOL_* (communicate/pool_constants.h), which the C
// interface returns and the Fortran module has as pool_*.
enum class PoolError : std::int32_t {
  ok = COMM_POOL_OK,
  // a setting or argument outside its range
  bad_settings = COMM_POOL_BAD_SETTINGS,
  // a pool is open already (or, for a call, none is)
  busy = COMM_POOL_BUSY,
  // no virtual machine can be reached
  no_daemon = COMM_POOL_NO_DAEMON,
  // the worker program could not be started
  spawn_failed = COMM_POOL_SPAWN_FAILED,
  // a population or its results do not fit the library's buffers
  does_not_fit = COMM_POOL_DOES_NOT_FIT,
  // a journal of other input, damaged, or not a journal
  journal_refused = COMM_POOL_JOURNAL_REFUSED,
  // a journal, job log or channel file cannot be created or written
  file_failed = COMM_POOL_FILE_FAILED,
  // one job was lost with its worker 3 times
  job_lost = COMM_POOL_JOB_LOST,
  // every worker was lost while jobs remained
  no_worker_left = COMM_POOL_NO_WORKER_LEFT,
  // a result of the wrong shape, or one that matches no job
  bad_result = COMM_POOL_BAD_RESULT,
  // a receive failed: the virtual machine is gone
  receive_failed = COMM_POOL_RECEIVE_FAILED,
  // an earlier error stopped this pool: only close is left
  stopped = COMM_POOL_STOPPED,
  // no host found the worker program (its ep= path, or -w)
  program_not_found = COMM_POOL_PROGRAM_NOT_FOUND,
};

// The outcome of a pool call: ok, or the error and a sentence about it.
struct PoolStatus {
  PoolError error = PoolError::ok;
  std::string message;  // empty when ok
  // After an evaluation that stopped: the ERROR record that the classic
  // job queue (x_cque_c) prints on standard output for the same error, its
  // lines with their line ends; empty for errors it has no record for.
  std::string record;

  explicit operator bool() const { return error == PoolError::ok; }
};

// How the progress of an evaluation is shown on standard error.
enum class PoolProgress : std::int32_t {
  // not at all
  off = COMM_PROGRESS_OFF,
  // one line kept up to date when standard error is a terminal
  terminal = COMM_PROGRESS_TERMINAL,
  // also plain lines, at most one a second, when it is not
  always = COMM_PROGRESS_ALWAYS,
};

// How the messages between the pool and its workers travel.
enum class PoolRoute : std::int32_t {
  // through the daemons of the virtual machine (PVM's default route)
  daemon = 0,
  // over a link of their own between the master and each worker
  // (PvmRouteDirect), which the pool asks for before the first spawn: about
  // half the cost of a job's messages once the links stand
  direct = 1,
};

struct PoolSettings {
  // The worker program: a name PVM looks up in the hosts' ep= path, or a
  // path. The tasks form the group named COMM_WORKER_PROGRAM whatever it is.
  std::string_view program = "torvo";
  std::int32_t workers = 5;  // 1 .. 33
  // Placement: the host list of the virtual machine, turned to start at
  // the own host, turned on by `start` hosts before the first task and by
  // `shift` hosts after each task (both >= 0).
  std::int32_t start = 0;
  std::int32_t shift = 1;
  // Policies (communicate.h, QueuePolicy): seconds a job may run before
  // its worker is killed (0.001 .. 2000000); the straggler factor (1 ..
  // 1000); replacement of lost workers, at most max_replacements of them
  // over the pool's life (default twice the workers).
  std::optional<double> job_timeout;
  std::optional<double> straggler;
  bool respawn = true;
  std::optional<std::int32_t> max_replacements;
  // Run aids. The journal and the job log are files (relative names in
  // the working directory); a journal that holds results makes the job log
  // be appended to, as the run it continues left it.
  std::optional<std::string_view> journal;
  std::optional<std::string_view> job_log;
  // The number of evaluations the program makes, when it knows: a journal
  // larger than such a run writes, or with results of a later evaluation,
  // is then refused before it is read (the master evaluates once).
  std::optional<std::int32_t> evaluations;
  PoolProgress progress = PoolProgress::off;
  bool summary = false;  // a summary on standard error when the pool closes
  PoolRoute route = PoolRoute::daemon;
};

// ---- The pool, as procedures ----
// open = prepare + start; a program that must refuse a run before it starts
// anything (a job log that cannot be created) calls them one by one.

// Checks the settings and opens the run aids (reads the journal, creates
// or continues the job log); starts no task and needs no virtual machine.
[[nodiscard]] PoolStatus pool_prepare(const PoolSettings& settings);
// Starts the workers of a prepared pool.
[[nodiscard]] PoolStatus pool_start();
[[nodiscard]] PoolStatus pool_open(const PoolSettings& settings);

// Whether the journal holds results of other input for the next
// evaluation, with these inputs (ok when it holds none or matching ones).
// evaluate checks the same; this lets a program refuse a run before it
// starts anything else.
[[nodiscard]] PoolStatus pool_check_journal(std::span<const double> inputs, std::int32_t n,
                                            std::int32_t k);

// Evaluates n individuals of k values each (n * k values of `inputs`);
// m, the values per individual (the same for all), comes back in
// `per_individual`, individual p's at results[stride*(p-1) .. +m-1]. The
// stride is m when not given (the results packed); given, it must be at
// least m, and `results` must reach the last individual's values.
[[nodiscard]] PoolStatus pool_evaluate(std::span<const double> inputs, std::int32_t n,
                                       std::int32_t k, std::span<double> results,
                                       std::int32_t& per_individual,
                                       std::optional<std::int32_t> stride = {});

// The number of workers the pool holds (its group's members, lost ones
// included), 0 when none is open.
std::int32_t pool_members();
// How many evaluations the pool has run.
std::int32_t pool_evaluations();
// Whether a pool is open (prepared or started).
bool pool_is_open();

// Sends every worker the stop notice, ends the run aids (summary, job log,
// journal) and releases the pool. Closing a pool that an error stopped
// only releases it.
[[nodiscard]] PoolStatus pool_close();

// The text of a status's error ("spawn failed", ...), for messages.
std::string_view pool_error_name(PoolError error);

// ---- The pool, as a C++ object ----
// The procedures above behind an object that closes the pool when it goes
// out of scope (a status it cannot hand back then is dropped).
class Pool {
 public:
  Pool() = default;
  ~Pool() {
    if (owns_) static_cast<void>(pool_close());
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  [[nodiscard]] PoolStatus open(const PoolSettings& settings) {
    PoolStatus status = pool_open(settings);
    owns_ = static_cast<bool>(status);
    return status;
  }
  [[nodiscard]] PoolStatus evaluate(std::span<const double> inputs, std::int32_t n, std::int32_t k,
                                    std::span<double> results, std::int32_t& per_individual,
                                    std::optional<std::int32_t> stride = {}) {
    if (!owns_) return not_open();
    return pool_evaluate(inputs, n, k, results, per_individual, stride);
  }
  [[nodiscard]] PoolStatus close() {
    if (!owns_) return not_open();
    owns_ = false;
    return pool_close();
  }
  std::int32_t members() const { return owns_ ? pool_members() : 0; }

 private:
  static PoolStatus not_open() { return {PoolError::busy, "the pool is not open", {}}; }
  bool owns_ = false;
};

}  // namespace communicate
