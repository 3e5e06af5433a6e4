// The C interface of the pool (communicate/pool_c.h) on the pool's core
// (farm/pool_core.h), which the C++ class Pool shares. A handle is
// allocated by comm_pool_open and freed by comm_pool_close; the handles
// alive are listed, so that one that is gone (closed, or never opened) is
// refused with COMM_POOL_NOT_OPEN instead of being used.
#include "communicate/pool_c.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "communicate/pool.h"
#include "farm/pool_core.h"

// The object behind each C handle: the strings are kept here so that the pointers returned by
// comm_pool_status_json and comm_pool_last_message point into storage that lives as long as the
// handle, not into a temporary.
struct comm_pool {
  communicate::PoolCore core;
  std::string status_json;  // the text comm_pool_status_json returned last
  std::string message;      // of the last call on this pool that failed
};

namespace communicate {
namespace {

// Handles opened and not yet closed: a handle is added only after its core opened (comm_pool_open)
// and removed only in comm_pool_close, so membership here is what makes a handle usable.
std::vector<comm_pool*>& alive() {
  static std::vector<comm_pool*> pools;
  return pools;
}

// The message of the last failed call in the process, on any pool or on none; comm_pool_message
// returns it, so a failure of comm_pool_open, which has no handle to keep it on, can still be
// read.
std::string& last_message() {
  static std::string message;
  return message;
}

// The status of a call, its message kept for the process and, when the
// call was on an open pool, for that pool.
std::int32_t answer(const Status& status, comm_pool* pool = nullptr) {
  // A success leaves both messages as they were, so each message tells of the last failure, not of
  // the last call.
  if (!status) {
    last_message() = status.message();
    if (pool != nullptr) pool->message = status.message();
  }
  return static_cast<std::int32_t>(status.code());
}

std::int32_t refused(StatusCode code, std::string message, comm_pool* pool = nullptr) {
  return answer(Status{code, std::move(message)}, pool);
}

// The pointer is only compared with the listed ones, never followed, before it is found; null,
// never opened and closed handles all give false.
bool current(const comm_pool* pool) {
  const std::vector<comm_pool*>& pools = alive();
  return pool != nullptr && std::find(pools.begin(), pools.end(), pool) != pools.end();
}

std::int32_t not_open(const char* call) {
  return refused(StatusCode::not_open, std::string(call) + ": the pool is not open");
}

// The C++ settings of the C struct, or why they cannot be.
Status from_c(const comm_pool_settings& c, PoolSettings& s) {
  // Inclusive on both ends: for example progress COMM_PROGRESS_ALWAYS passes, COMM_PROGRESS_ALWAYS
  // + 1 does not.
  const auto in = [](std::int32_t v, std::int32_t first, std::int32_t last) {
    return v >= first && v <= last;
  };
  // The four enumerations are checked here so that the casts further down only ever see a value
  // between the first and last constant of their set.
  if (!in(c.progress, COMM_PROGRESS_OFF, COMM_PROGRESS_ALWAYS)) {
    return {StatusCode::bad_settings, "comm_pool_open: progress must be one of COMM_PROGRESS_*"};
  }
  if (!in(c.failed, COMM_FAILED_STOP, COMM_FAILED_RETURN)) {
    return {StatusCode::bad_settings, "comm_pool_open: failed must be one of COMM_FAILED_*"};
  }
  if (!in(c.vm, COMM_VM_RUNNING, COMM_VM_PRIVATE)) {
    return {StatusCode::bad_settings, "comm_pool_open: vm must be one of COMM_VM_*"};
  }
  if (!in(c.route, COMM_ROUTE_DAEMON, COMM_ROUTE_DIRECT)) {
    return {StatusCode::bad_settings, "comm_pool_open: route must be one of COMM_ROUTE_*"};
  }
  // A NaN would pass any comparison-based range check, and the tests for 0.0 below would copy it
  // in, so it is refused by name.
  if (std::isnan(c.job_timeout) || std::isnan(c.straggler)) {
    return {StatusCode::bad_settings, "comm_pool_open: a time or factor must be a number"};
  }
  // -1 and, further down, 0 for evaluations, 0.0 for the times and null or empty texts all mean
  // "keep the default that PoolSettings already holds".
  if (c.max_replacements < -1) {
    return {StatusCode::bad_settings,
            "comm_pool_open: max_replacements must be -1 (twice the workers) or more"};
  }
  if (c.evaluations < 0) {
    return {StatusCode::bad_settings, "comm_pool_open: evaluations must be 0 (not known) or more"};
  }
  // Only non-null texts replace the defaults; for example a null journal leaves s.journal
  // untouched, while workers, start, shift and chunk are copied whatever their value.
  if (c.program != nullptr) s.program = c.program;
  s.workers = c.workers;
  s.start = c.start;
  s.shift = c.shift;
  if (c.job_timeout != 0.0) s.job_timeout = c.job_timeout;
  if (c.straggler != 0.0) s.straggler = c.straggler;
  s.respawn = c.respawn != 0;
  if (c.max_replacements != -1) s.max_replacements = c.max_replacements;
  s.failed = static_cast<FailedJobs>(c.failed);
  if (c.journal != nullptr) s.journal = c.journal;
  if (c.job_log != nullptr) s.job_log = c.job_log;
  if (c.evaluations != 0) s.evaluations = c.evaluations;
  s.progress = static_cast<PoolProgress>(c.progress);
  s.summary = c.summary != 0;
  s.vm = static_cast<PoolVm>(c.vm);
  if (c.hostfile != nullptr) s.hostfile = c.hostfile;
  if (c.exports != nullptr) s.exports = c.exports;
  s.route = static_cast<PoolRoute>(c.route);
  s.chunk = c.chunk;
  s.queue_records = c.queue_records != 0;
  if (c.status != nullptr && c.status[0] != '\0') s.status = c.status;
  return {};
}

}  // namespace
}  // namespace communicate

extern "C" {

// A null pointer is ignored without a status; otherwise the whole struct is overwritten with the
// header's defaults.
void comm_pool_settings_init(comm_pool_settings* settings) {
  if (settings == nullptr) return;
  *settings = comm_pool_settings COMM_POOL_SETTINGS_DEFAULTS;
}

int32_t comm_pool_open(const comm_pool_settings* settings, comm_pool** pool) {
  using namespace communicate;
  // Cleared before any check, so every refused or failed open leaves the caller holding null
  // rather than an old handle.
  if (pool != nullptr) *pool = nullptr;
  if (settings == nullptr || pool == nullptr) {
    return refused(StatusCode::bad_settings,
                   "comm_pool_open: the settings and the handle's place must not be NULL");
  }
  PoolSettings s;
  // Bad settings are refused before anything is allocated.
  if (Status status = from_c(*settings, s); !status) return answer(status);
  auto* opened = new comm_pool;
  const Status status = opened->core.open(s);
  // A handle whose core failed to open is freed before it is ever listed, so it can never become
  // current.
  if (!status) {
    delete opened;
    return answer(status);
  }
  alive().push_back(opened);
  *pool = opened;
  return answer(status);
}

int32_t comm_pool_evaluate(comm_pool* pool, const double* inputs, int32_t n, int32_t k,
                           double* results, int64_t capacity, int32_t stride, int32_t* m,
                           int32_t* outcomes) {
  using namespace communicate;
  // The count is zeroed first, so a refused call reports no results.
  if (m != nullptr) *m = 0;
  if (!current(pool)) return not_open("comm_pool_evaluate");
  // inputs may be null only when there are no values (n or k is 0), and results only when capacity
  // is 0; both then become empty spans or are passed on as null.
  if (m == nullptr || n < 0 || k < 0 || capacity < 0 || stride < 0 ||
      (n > 0 && k > 0 && inputs == nullptr) || (capacity > 0 && results == nullptr)) {
    return refused(StatusCode::bad_settings,
                   "comm_pool_evaluate: n, k, capacity and stride must not be negative, and "
                   "the arrays they count, and m, must not be NULL",
                   pool);
  }
  // Multiplied in size_t: n = 100000 and k = 30000 give 3e9 values, which would overflow int32.
  const std::size_t values = static_cast<std::size_t>(n) * static_cast<std::size_t>(k);
  const std::span<const double> in =
      inputs != nullptr ? std::span<const double>(inputs, values) : std::span<const double>();
  const Status status = pool->core.evaluate(in, n, k, results, capacity, stride, *m);
  // Outcomes are copied on success and also when the results did not fit, so the caller learns
  // which jobs finished; the array must have room for every entry of core.outcomes().
  if (outcomes != nullptr && (status || status.code() == StatusCode::does_not_fit)) {
    const std::span<const std::int32_t> got = pool->core.outcomes();
    std::copy(got.begin(), got.end(), outcomes);
  }
  return answer(status, pool);
}

int32_t comm_pool_results(comm_pool* pool, double* results, int64_t capacity, int32_t stride,
                          int32_t* outcomes) {
  using namespace communicate;
  if (!current(pool)) return not_open("comm_pool_results");
  const Status status = pool->core.results(results, capacity, stride);
  // Unlike evaluate, outcomes are copied only on success.
  if (status && outcomes != nullptr) {
    const std::span<const std::int32_t> got = pool->core.outcomes();
    std::copy(got.begin(), got.end(), outcomes);
  }
  return answer(status, pool);
}

int32_t comm_pool_submit(comm_pool* pool, const double* inputs, int32_t n, int32_t k,
                         comm_job_id* first) {
  using namespace communicate;
  // Zeroed first; after the call it receives whatever id the core set, still 0 when the core left
  // it untouched.
  if (first != nullptr) *first = 0;
  if (!current(pool)) return not_open("comm_pool_submit");
  if (first == nullptr || n < 0 || k < 0 || (n > 0 && k > 0 && inputs == nullptr)) {
    return refused(StatusCode::bad_settings,
                   "comm_pool_submit: n and k must not be negative, and the inputs they count, "
                   "and first, must not be NULL",
                   pool);
  }
  const std::size_t values = static_cast<std::size_t>(n) * static_cast<std::size_t>(k);
  const std::span<const double> in =
      inputs != nullptr ? std::span<const double>(inputs, values) : std::span<const double>();
  std::int64_t id = 0;
  const Status status = pool->core.submit(in, n, k, id);
  *first = id;
  return answer(status, pool);
}

int32_t comm_pool_wait(comm_pool* pool, double timeout, comm_job_id* id, double* results,
                       int64_t capacity, int32_t* m, int32_t* outcome) {
  using namespace communicate;
  if (id != nullptr) *id = 0;
  if (m != nullptr) *m = 0;
  // All outputs get neutral values before the checks, so a refused wait reports id 0, no results
  // and COMM_OUTCOME_DONE.
  if (outcome != nullptr) *outcome = COMM_OUTCOME_DONE;
  if (!current(pool)) return not_open("comm_pool_wait");
  if (id == nullptr || m == nullptr || outcome == nullptr || capacity < 0 ||
      (capacity > 0 && results == nullptr)) {
    return refused(StatusCode::bad_settings,
                   "comm_pool_wait: id, m and outcome must not be NULL, and the capacity must "
                   "not be negative (results not NULL when it is not 0)",
                   pool);
  }
  std::int64_t got = 0;
  const Status status = pool->core.wait(timeout, results, capacity, got, *m, *outcome);
  *id = got;
  return answer(status, pool);
}

int32_t comm_pool_cancel(comm_pool* pool, comm_job_id id) {
  using namespace communicate;
  if (!current(pool)) return not_open("comm_pool_cancel");
  return answer(pool->core.cancel(id), pool);
}

// An unknown or closed handle counts as 0 here and in comm_pool_workers, without a refusal or a
// message.
int64_t comm_pool_pending(const comm_pool* pool) {
  return communicate::current(pool) ? pool->core.pending() : 0;
}

int32_t comm_pool_workers(const comm_pool* pool) {
  return communicate::current(pool) ? pool->core.workers() : 0;
}

const char* comm_pool_status_url(const comm_pool* pool) {
  return communicate::current(pool) ? pool->core.status_url().c_str() : "";
}

const char* comm_pool_status_json(comm_pool* pool) {
  if (!communicate::current(pool)) return "";
  // Copied into the handle so the returned pointer stays valid until the next call of this
  // function on this pool or its close.
  pool->status_json = pool->core.status_json();
  return pool->status_json.c_str();
}

int32_t comm_pool_close(comm_pool* pool) {
  using namespace communicate;
  if (!current(pool)) return not_open("comm_pool_close");
  const Status status = pool->core.close();
  // A pool inside a call (a signal handler) stays for that call.
  if (status.code() == StatusCode::busy) return answer(status, pool);
  // current() has just found the handle, so find cannot return end here.
  std::vector<comm_pool*>& pools = alive();
  pools.erase(std::find(pools.begin(), pools.end(), pool));
  delete pool;
  // The handle is gone, so any message of this status is kept only for the process.
  return answer(status);
}

const char* comm_pool_message(void) {
  return communicate::last_message().c_str();
}

// Empty for a handle that is closed or was never opened, even if it failed before closing.
const char* comm_pool_last_message(const comm_pool* pool) {
  return communicate::current(pool) ? pool->message.c_str() : "";
}

const char* comm_pool_status_name(int32_t status) {
  // The names are literals: they live as long as the program.
  return communicate::status_name(static_cast<communicate::StatusCode>(status)).data();
}

}  // extern "C"
