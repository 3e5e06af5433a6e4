// The C interface of the pool (communicate/pool_c.h) on the procedures of
// communicate/pool.h. A handle is allocated by comm_pool_open and freed by
// comm_pool_close; it carries the number of the pool it was made for, so
// that a handle of a pool that is gone is refused instead of acting on the
// next pool.
#include "communicate/pool_c.h"

#include <string>

#include "communicate/pool.h"

struct comm_pool {
  std::uint64_t number;  // which pool of the process it is for
};

namespace communicate {
namespace {

std::uint64_t pools_opened = 0;  // pools opened through this interface
std::uint64_t open_pool = 0;     // the number of the one open now, 0 none
// Holds the message of the most recent failing call; a call that succeeds leaves it unchanged, so
// it can describe an earlier failure.
std::string last_message;

// Copies the message only when the status reports failure, and returns the error code as an int32
// for the C caller.
std::int32_t answer(const PoolStatus& status) {
  if (!status) last_message = status.message;
  return static_cast<std::int32_t>(status.error);
}

std::int32_t refused(PoolError error, std::string message) {
  return answer(PoolStatus{error, std::move(message), {}});
}

// After a close, open_pool is 0, so every handle is refused; after a reopen, an old handle still
// carries its own number (say 1) while open_pool is 2, so it is refused too.
bool current(const comm_pool* pool) {
  return pool != nullptr && open_pool != 0 && pool->number == open_pool;
}

}  // namespace
}  // namespace communicate

extern "C" {

// A NULL argument is ignored. The zeroing first leaves any field not set below at zero.
void comm_pool_settings_init(comm_pool_settings* settings) {
  if (settings == nullptr) return;
  *settings = comm_pool_settings{};
  settings->program = nullptr;
  settings->workers = 5;
  settings->start = 0;
  settings->shift = 1;
  settings->job_timeout = 0.0;
  settings->straggler = 0.0;
  settings->respawn = 1;
  // The values -1, 0.0 and NULL mean "keep the C++ default"; comm_pool_open copies a field only
  // when it differs from them.
  settings->max_replacements = -1;
  settings->journal = nullptr;
  settings->job_log = nullptr;
  settings->progress = COMM_PROGRESS_OFF;
  settings->summary = 0;
}

int32_t comm_pool_open(const comm_pool_settings* settings, comm_pool** pool) {
  using namespace communicate;
  // The handle is set to NULL first, so every refusal or failed open leaves the caller with NULL.
  if (pool != nullptr) *pool = nullptr;
  if (settings == nullptr || pool == nullptr) {
    return refused(PoolError::bad_settings,
                   "comm_pool_open: the settings and the handle's place must not be NULL");
  }
  // The range is checked before the value is cast to PoolProgress, so no out-of-range enum value
  // is produced.
  if (settings->progress < COMM_PROGRESS_OFF || settings->progress > COMM_PROGRESS_ALWAYS) {
    return refused(PoolError::bad_settings,
                   "comm_pool_open: progress must be one of COMM_PROGRESS_*");
  }
  PoolSettings s;
  if (settings->program != nullptr) s.program = settings->program;
  s.workers = settings->workers;
  s.start = settings->start;
  s.shift = settings->shift;
  if (settings->job_timeout != 0.0) s.job_timeout = settings->job_timeout;
  if (settings->straggler != 0.0) s.straggler = settings->straggler;
  s.respawn = settings->respawn != 0;
  if (settings->max_replacements != -1) s.max_replacements = settings->max_replacements;
  if (settings->journal != nullptr) s.journal = settings->journal;
  if (settings->job_log != nullptr) s.job_log = settings->job_log;
  s.progress = static_cast<PoolProgress>(settings->progress);
  s.summary = settings->summary != 0;
  const PoolStatus status = pool_open(s);
  if (status) {
    // Numbers start at 1 and only increase, so 0 can mean that no pool is open, and a handle is
    // never reused for a later pool.
    open_pool = ++pools_opened;
    *pool = new comm_pool{open_pool};
  }
  return answer(status);
}

int32_t comm_pool_evaluate(comm_pool* pool, int32_t n, int32_t k, const double* inputs,
                           int32_t capacity, double* results, int32_t stride,
                           int32_t* per_individual) {
  using namespace communicate;
  // Zeroed before any check, so the caller reads 0 even when the call is refused.
  if (per_individual != nullptr) *per_individual = 0;
  if (!current(pool)) return refused(PoolError::busy, "comm_pool_evaluate: the pool is not open");
  if (per_individual == nullptr || (n > 0 && k > 0 && inputs == nullptr) ||
      (capacity > 0 && results == nullptr) || capacity < 0 || n < 0 || k < 0) {
    return refused(PoolError::bad_settings,
                   "comm_pool_evaluate: n, k and capacity must not be negative and the arrays "
                   "they count must not be NULL");
  }
  // The product is computed in size_t, where it cannot overflow: n and k are each at most 2^31-1,
  // and both were checked to be non-negative.
  const std::size_t values = static_cast<std::size_t>(n) * static_cast<std::size_t>(k);
  const std::span<const double> in =
      inputs != nullptr ? std::span<const double>(inputs, values) : std::span<const double>();
  // A NULL array gives an empty span; this passes the checks above only when its count is zero.
  const std::span<double> out = results != nullptr
                                    ? std::span<double>(results, static_cast<std::size_t>(capacity))
                                    : std::span<double>();
  std::int32_t m = 0;
  // A stride of 0 is passed as nullopt, leaving the choice to pool_evaluate.
  const PoolStatus status = pool_evaluate(
      in, n, k, out, m, stride != 0 ? std::optional<std::int32_t>(stride) : std::nullopt);
  *per_individual = m;
  return answer(status);
}

int32_t comm_pool_workers(const comm_pool* pool) {
  return communicate::current(pool) ? communicate::pool_members() : 0;
}

int32_t comm_pool_close(comm_pool* pool) {
  using namespace communicate;
  // A handle that is not current is refused and is not freed.
  if (!current(pool)) return refused(PoolError::busy, "comm_pool_close: the pool is not open");
  // The handle is released before pool_close runs, so it is gone even when the close reports an
  // error.
  open_pool = 0;
  delete pool;
  return answer(pool_close());
}

const char* comm_pool_message(void) {
  // The pointer stays valid until a later failure replaces the message.
  return communicate::last_message.c_str();
}

}  // extern "C"
