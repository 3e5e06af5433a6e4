// A pool of worker tasks, master side (communicate/pool.h).
//
// The pool is the job queue of queue.cpp run once per evaluation on one
// group that stays up in between: spawn_group starts it, the task-id list
// goes out once, and every evaluation loads its inputs into r8_frm_p, takes
// what the journal holds for it, runs run_job_queue with the pool's
// members' states (so that a member lost in one evaluation stays lost, or
// is replaced, in the next) and copies r8_frm_c out. An evaluation that
// stops kills the group and leaves the pool stopped. close sends the stop
// notices (their confirmation waits for the end of the process or the next
// open, as x_skflg_c's), releases the group's entry of p_info and retires
// the watch of its tasks, so that a later pool starts afresh.
#include "communicate/pool.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "communicate/communicate.h"
#include "internal/groups.h"
#include "internal/guard.h"
#include "internal/job_queue.h"
#include "internal/master_side.h"
#include "internal/messages.h"
#include "internal/receive.h"
#include "internal/respawn.h"
#include "internal/run_aids.h"
#include "internal/spawn.h"
#include "internal/state.h"
#include "records/channels.h"

namespace communicate {
namespace {

// Bounds of PoolSettings::job_timeout in seconds. pool_prepare turns an accepted timeout into
// whole milliseconds, rounded up: 0.0015 s becomes 2 ms. The upper bound, 2,000,000 s, is
// 2,000,000,000 ms, which still fits the int32 FarmPolicy::job_timeout_ms.
constexpr double kLeastTimeout = 0.001;     // seconds
constexpr double kMostTimeout = 2000000.0;  // seconds
// Bounds of PoolSettings::straggler, which pool_prepare copies unchanged into
// FarmPolicy::straggler_factor.
constexpr double kLeastStraggler = 1.0;
constexpr double kMostStraggler = 1000.0;

// pool_prepare moves the pool from closed to prepared, and pool_start moves it to started. A fault
// in pool_evaluate moves it to stopped. pool_close returns each of the other phases to closed, and
// so does a failed pool_start.
enum class Phase { closed, prepared, started, stopped };

// The run aids hear of the attempts of the pool's evaluations.
class AidsListener final : public QueueListener {
 public:
  void started(std::int32_t job, std::int32_t member, TaskId tid, std::int32_t attempt) override {
    aids_job_started(job, member, tid, attempt);
  }
  bool ended(std::int32_t job, std::int32_t member, TaskId tid, std::int32_t attempt,
             JobOutcome outcome) override {
    return aids_job_ended(job, member, tid, attempt, outcome);
  }
  void replaced(std::int32_t member, TaskId tid, const NameField& host) override {
    aids_member_replaced(member, tid, host);
  }
  bool tick() override { return aids_tick(); }
  std::int32_t tick_ms() override { return aids_tick_ms(); }
  const std::string& problem() override { return aids_problem(); }
};

// One per process, through pool(). pool_prepare resets it and fills it from the settings. It then
// carries across evaluations what must outlive one of them: the count, the replacements used and
// the spawn rotation.
struct PoolState {
  Phase phase = Phase::closed;
  ProgramField program;
  std::int32_t workers = 0;
  std::int32_t start = 0;
  std::int32_t shift = 0;
  FarmPolicy policy;
  // 0 means no group is registered. group() indexes p_info with this, so it is read only after the
  // phase or this field shows that a group exists.
  std::int32_t entry = 0;  // the group's entry of p_info
  std::int32_t evaluations = 0;
  // Reset to 0 by pool_start and passed to run_job_queue by address, so that replacements add up
  // over all evaluations against policy.max_replacements.
  std::int32_t replacements = 0;
  // pool_start sets this from the placement's next host and the shift, with no shunned hosts.
  // run_job_queue gets it by address, so a later respawn continues where the earlier spawns
  // stopped.
  SpawnRotation rotation;
  bool farm_started = false;  // the farm holds the group's members
  AidsListener listener;
};

// Kept apart from PoolState, so the reset in pool_prepare leaves it alone. Only release_group
// closes it.
Farm& pool_farm() {
  static Farm farm;
  return farm;
}

PoolState& pool() {
  static PoolState p;
  return p;
}

PoolStatus error(PoolError code, std::string message) {
  return {code, std::move(message), {}};
}

// The p_info entry of the pool's group; this is meaningful only while pool().entry is not 0.
procinfo& group() {
  return state().p_info[pool().entry];
}

// A stopped pool gets PoolError::stopped. A prepared or closed pool gets PoolError::busy, and the
// message says which of the two it is.
PoolStatus not_started(const PoolState& p) {
  if (p.phase == Phase::stopped) {
    return error(PoolError::stopped,
                 "an earlier error stopped the pool: close it and open a new one");
  }
  return error(PoolError::busy, p.phase == Phase::prepared ? "the pool's workers are not started"
                                                           : "no pool is open");
}

// The timeout and straggler tests are written negated, so a NaN value, for which every comparison
// is false, is refused too.
PoolStatus check_settings(const PoolSettings& s) {
  if (s.program.empty() || s.program.size() > ProgramField::kLength) {
    return error(PoolError::bad_settings, "the worker program must be a name or path of 1 to " +
                                              std::to_string(ProgramField::kLength) +
                                              " characters");
  }
  if (s.workers < 1 || s.workers > kMaxTids) {
    return error(
        PoolError::bad_settings,
        std::to_string(s.workers) + " workers: a pool holds 1 to " + std::to_string(kMaxTids));
  }
  if (s.start < 0 || s.shift < 0) {
    return error(PoolError::bad_settings, "the placement's start and shift must not be negative");
  }
  if (s.job_timeout && !(*s.job_timeout >= kLeastTimeout && *s.job_timeout <= kMostTimeout)) {
    return error(PoolError::bad_settings, "the job timeout must lie in 0.001 .. 2000000 seconds");
  }
  if (s.straggler && !(*s.straggler >= kLeastStraggler && *s.straggler <= kMostStraggler)) {
    return error(PoolError::bad_settings, "the straggler factor must lie in 1 .. 1000");
  }
  if (s.evaluations && *s.evaluations < 1) {
    return error(PoolError::bad_settings, "the number of evaluations must be at least 1");
  }
  if (s.max_replacements && *s.max_replacements < 0) {
    return error(PoolError::bad_settings, "the number of replacements must not be negative");
  }
  return {};
}

// Looks only at descriptor 2, standard error. With `terminal`, progress is drawn only when
// standard error is a terminal. With `always`, progress falls back to plain lines when it is not.
ProgressMode progress_mode(PoolProgress progress) {
  const bool terminal = ::isatty(2) == 1;
  switch (progress) {
    case PoolProgress::off:
      return ProgressMode::none;
    case PoolProgress::terminal:
      return terminal ? ProgressMode::terminal : ProgressMode::none;
    case PoolProgress::always:
      return terminal ? ProgressMode::terminal : ProgressMode::lines;
  }
  return ProgressMode::none;
}

// Maps the way a farm run stopped to the pool's error. A worker that reported a bad environment
// counts as a failed spawn. The final return covers values outside the enumeration.
PoolError error_of(FarmStop stop) {
  switch (stop) {
    case FarmStop::none:
      return PoolError::ok;
    case FarmStop::bad_call:
      return PoolError::bad_settings;
    case FarmStop::bad_result:
      return PoolError::bad_result;
    case FarmStop::job_lost:
      return PoolError::job_lost;
    case FarmStop::no_member_left:
      return PoolError::no_worker_left;
    case FarmStop::receive_failed:
      return PoolError::receive_failed;
    case FarmStop::aids_failed:
      return PoolError::file_failed;
    case FarmStop::worker_environment:
      return PoolError::spawn_failed;
  }
  return PoolError::bad_result;
}

// Checks an evaluation's arguments and loads its inputs into r8_frm_p.
PoolStatus load_inputs(std::span<const double> inputs, std::int32_t n, std::int32_t k) {
  // The checks run in order, so a negative n is reported before a too-large one. The product n * k
  // is taken in 64 bits because both factors are int32 and could overflow.
  if (n < 0 || k < 0) {
    return error(PoolError::bad_settings, "n and k must not be negative");
  }
  if (n > kMaxJobs) {
    return error(
        PoolError::does_not_fit,
        std::to_string(n) + " individuals: an evaluation takes 0 to " + std::to_string(kMaxJobs));
  }
  if (std::int64_t{n} * k > kBufferValues) {
    return error(PoolError::does_not_fit, std::to_string(n) + " individuals of " +
                                              std::to_string(k) + " values do not fit the " +
                                              std::to_string(kBufferValues) +
                                              " values of a population");
  }
  // Only the first n * k input values are used, and any extra values are ignored. Example: n = 3
  // and k = 4 copies 12 values, with job j's inputs starting at (j - 1) * 4.
  const auto values = static_cast<std::size_t>(n) * static_cast<std::size_t>(k);
  if (inputs.size() < values) {
    return error(PoolError::bad_settings, "the inputs hold " + std::to_string(inputs.size()) +
                                              " values, not n * k = " + std::to_string(values));
  }
  State& s = state();
  std::copy_n(inputs.begin(), values, s.r8_frm_p.values.begin());
  // snd_c is the per-job input width that the journal reads to hash each job's inputs.
  s.snd_c = k;
  return {};
}

// Frees the group's entry and retires the watch of every task, so that
// their late loss reports are taken without a record.
void release_group(PoolState& p) {
  if (p.entry != 0) {
    const procinfo& g = group();
    retire_tasks({g.tids.data(), static_cast<std::size_t>(g.nproc)});
    release_entry(p.entry);
  }
  // The farm is closed even when no entry was held, so this also serves after a failed send of the
  // task-id list.
  p.entry = 0;
  pool_farm().close();
  p.farm_started = false;
}

}  // namespace

std::string_view pool_error_name(PoolError e) {
  switch (e) {
    case PoolError::ok:
      return "ok";
    case PoolError::bad_settings:
      return "bad settings";
    case PoolError::busy:
      return "busy";
    case PoolError::no_daemon:
      return "no virtual machine";
    case PoolError::spawn_failed:
      return "spawn failed";
    case PoolError::does_not_fit:
      return "does not fit";
    case PoolError::journal_refused:
      return "journal refused";
    case PoolError::file_failed:
      return "file failed";
    case PoolError::job_lost:
      return "job lost";
    case PoolError::no_worker_left:
      return "no worker left";
    case PoolError::bad_result:
      return "bad result";
    case PoolError::receive_failed:
      return "receive failed";
    case PoolError::stopped:
      return "stopped";
    case PoolError::program_not_found:
      return "program not found";
  }
  return "?";
}

PoolStatus pool_prepare(const PoolSettings& settings) {
  PoolState& p = pool();
  // A pool must be closed before it is prepared again. A refusal here or in check_settings leaves
  // the current pool untouched.
  if (p.phase != Phase::closed) return error(PoolError::busy, "a pool is open already");
  if (PoolStatus status = check_settings(settings); !status) return status;
  // The stop notices of an earlier pool leave before anything else.
  confirm_sends();
  AidsSettings aids;
  if (settings.journal) aids.journal = std::string(*settings.journal);
  if (settings.job_log) aids.job_log = std::string(*settings.job_log);
  aids.evaluations = settings.evaluations;
  aids.progress = progress_mode(settings.progress);
  aids.summary = settings.summary;
  // The run aids are opened before the state is reset. If they cannot open, the phase stays closed
  // and the earlier fields remain.
  if (PoolStatus status = aids_open(aids); !status) return status;
  p = PoolState{};
  p.program = ProgramField::from(settings.program);
  p.workers = settings.workers;
  p.start = settings.start;
  p.shift = settings.shift;
  if (settings.job_timeout) {
    p.policy.job_timeout_ms = static_cast<std::int32_t>(std::ceil(*settings.job_timeout * 1000.0));
  }
  if (settings.straggler) p.policy.straggler_factor = *settings.straggler;
  p.policy.respawn = settings.respawn;
  // The default limit is twice the number of workers, so 4 workers may be replaced 8 times in all.
  p.policy.max_replacements = settings.max_replacements.value_or(2 * settings.workers);
  p.phase = Phase::prepared;
  return {};
}

PoolStatus pool_start() {
  PoolState& p = pool();
  if (p.phase != Phase::prepared) {
    return error(PoolError::busy, p.phase == Phase::closed ? "no pool is prepared"
                                                           : "the pool's workers are started");
  }
  const PoolCallGuard guard;
  SpawnedTasks spawned;
  const std::optional<SpawnFailure> failure = spawn_tasks(
      kWorkerProgram, p.program, p.workers, p.start, p.shift, SpawnLimits{true, 0}, spawned);
  // Tasks are killed only when a spawn request went out. The phase returns to closed, so the
  // caller must call pool_prepare again before another start. A program that no host could find
  // gets its own error.
  if (failure) {
    if (failure->spawned) kill_tasks(spawned.tids);
    static_cast<void>(aids_close(false));
    p.phase = Phase::closed;
    return error(failure->nowhere ? PoolError::program_not_found : PoolError::spawn_failed,
                 failure->message);
  }
  // The spawned task ids are registered as the group. findelm then finds the entry that add2p_info
  // has just made.
  TidArray tids;
  std::copy(spawned.tids.begin(), spawned.tids.end(), tids.values.begin());
  add2p_info(kWorkerProgram, p.workers, tids);
  state().vm_hosts = spawned.hosts;
  p.rotation.hosts = spawned.placement.next;
  p.rotation.shift = p.shift;
  p.rotation.shunned.clear();
  p.entry = *findelm(kWorkerProgram);
  const procinfo& g = group();
  // Every member receives the ordered task-id list of the whole group once, under kTidsTag, before
  // any job is sent.
  const std::int32_t status = multicast_message(
      task_id_list(g), std::span<const TaskId>(g.tids.from(0, g.nproc)), kTidsTag);
  if (status < 0) {
    kill_group(g);
    release_group(p);
    static_cast<void>(aids_close(false));
    p.phase = Phase::closed;
    return error(PoolError::spawn_failed,
                 "the task-id list could not be sent to the workers (PVM status " +
                     std::to_string(status) + ")");
  }
  p.replacements = 0;
  aids_start(g);
  p.phase = Phase::started;
  return {};
}

PoolStatus pool_open(const PoolSettings& settings) {
  if (PoolStatus status = pool_prepare(settings); !status) return status;
  return pool_start();
}

// Allowed while prepared or started. It checks the journal for the next evaluation number without
// counting it. It loads the inputs into r8_frm_p first, because the journal's check hashes them
// there.
PoolStatus pool_check_journal(std::span<const double> inputs, std::int32_t n, std::int32_t k) {
  const PoolState& p = pool();
  if (p.phase == Phase::closed || p.phase == Phase::stopped) return not_started(p);
  if (PoolStatus status = load_inputs(inputs, n, k); !status) return status;
  return aids_check(p.evaluations + 1, n);
}

PoolStatus pool_evaluate(std::span<const double> inputs, std::int32_t n, std::int32_t k,
                         std::span<double> results, std::int32_t& per_individual,
                         std::optional<std::int32_t> stride) {
  PoolState& p = pool();
  per_individual = 0;
  if (p.phase != Phase::started) return not_started(p);
  // Every call is an evaluation, whatever becomes of it: the journal and
  // the job log number them as the caller counts them.
  const std::int32_t evaluation = ++p.evaluations;
  if (stride && *stride < 0)
    return error(PoolError::bad_settings, "the stride must not be negative");
  const PoolCallGuard guard;
  // A channel failure that was recorded before this call is not charged to this evaluation. Only a
  // failure that first appears during the call stops the pool, as aids_failed.
  const bool channels_failed_before = records::first_failure().has_value();
  State& s = state();
  if (PoolStatus status = load_inputs(inputs, n, k); !status) return status;
  std::int32_t taken = 0;
  if (PoolStatus status = aids_begin(evaluation, n, taken); !status) return status;
  QueueRun run;
  run.group = &group();
  run.msgtype = kJobTag;
  run.ipsz = n;
  run.policy = p.policy;
  run.replacements = &p.replacements;
  run.rotation = &p.rotation;
  run.program = &p.program;
  run.listener = &p.listener;
  FarmFault fault = run_job_queue(pool_farm(), run, p.farm_started);
  // After the first evaluation with at least one job, later runs find the farm already holding the
  // group's members.
  p.farm_started = p.farm_started || n > 0;
  if (!fault && !channels_failed_before) {
    if (const std::optional<records::ChannelFailure> failure = records::first_failure()) {
      fault.stop = FarmStop::aids_failed;
      fault.message = records::describe(*failure);
    }
  }
  // Any fault kills the whole group and leaves the pool stopped. Only pool_close clears that
  // state, and the returned status carries the fault's record.
  if (fault) {
    aids_evaluation_stopped();
    kill_group(group());
    p.phase = Phase::stopped;
    return {error_of(fault.stop), std::move(fault.message), std::move(fault.record)};
  }
  aids_evaluation_done();
  // With no jobs, the results are 0 values wide. Example: n = 3, m = 2 and stride 5 give reach = 2
  // * 5 + 2 = 12, and individual i starts at i * 5. A stride below m would overlap individuals and
  // is refused. Because this check runs after the evaluation, a refusal here still counts the
  // evaluation and leaves the pool started.
  const std::int32_t m = n > 0 ? s.rcv_c : 0;
  const std::int32_t step = stride.value_or(m);
  const auto reach = n == 0 ? std::size_t{0}
                            : static_cast<std::size_t>(n - 1) * static_cast<std::size_t>(step) +
                                  static_cast<std::size_t>(m);
  if (step < m || results.size() < reach) {
    return error(PoolError::does_not_fit,
                 std::to_string(n) + " results of " + std::to_string(m) +
                     " values do not fit the " + std::to_string(results.size()) + " values given" +
                     (stride ? ", " + std::to_string(*stride) + " apart" : std::string()));
  }
  for (std::int32_t i = 0; i < n; ++i) {
    std::copy_n(s.r8_frm_c.values.begin() + static_cast<std::ptrdiff_t>(i) * m, m,
                results.begin() + static_cast<std::ptrdiff_t>(i) * step);
  }
  per_individual = m;
  return {};
}

std::int32_t pool_members() {
  const PoolState& p = pool();
  // 0 while no group is registered, so this is also safe to call in the prepared and closed
  // phases.
  return p.entry != 0 ? group().nproc : 0;
}

std::int32_t pool_evaluations() {
  return pool().evaluations;
}

bool pool_is_open() {
  return pool().phase != Phase::closed;
}

PoolStatus pool_close() {
  PoolState& p = pool();
  const PoolCallGuard guard;
  // In every phase except closed, the pool ends up closed whatever aids_close returns. Its status
  // is the only error that can be reported here.
  switch (p.phase) {
    case Phase::closed:
      return error(PoolError::busy, "no pool is open");
    case Phase::prepared: {
      p.phase = Phase::closed;
      return aids_close(false);
    }
    case Phase::started: {
      // The callback passed for each member does nothing.
      send_stop_notices(group(), kJobTag, [](std::int32_t) {});
      // The notices must have left the process before it ends.
      flush_sends_before_exit();
      PoolStatus status = aids_close(false);
      release_group(p);
      p.phase = Phase::closed;
      return status;
    }
    case Phase::stopped: {
      // A stopped pool's group was already killed in pool_evaluate, so no notices are sent.
      // aids_close is told the pool stopped.
      PoolStatus status = aids_close(true);
      release_group(p);
      p.phase = Phase::closed;
      return status;
    }
  }
  return {};
}

}  // namespace communicate
