// A pool of worker tasks, master side (communicate/pool.h,
// farm/pool_core.h).
//
// prepare checks the settings and opens the run services, connect makes
// sure of the virtual machine, start spawns the workers (no more on a host
// than its daemon holds; the ones started are killed when others could
// not be), sends every member the task ids of its block of COMM_MAX_TASKS
// and hands them to a job engine that lives as long as the pool. Every
// call that runs jobs takes the losses reported meanwhile, hands waiting
// jobs out and waits on the engine; a fault of the engine stops the pool:
// its workers are killed, the attempts running end as "interrupted", and
// with queue_records the classic ERROR record goes to standard output.
// close sends the stop notices (their confirmation waits for the end of
// the process; a member still computing a job is killed instead), ends the
// services and retires the watch of its tasks.
#include "communicate/pool.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "communicate/communicate.h"
#include "core/guard.h"
#include "core/messages.h"
#include "core/receive.h"
#include "core/route.h"
#include "core/state.h"
#include "farm/master_side.h"
#include "farm/pool_core.h"
#include "records/channels.h"

namespace communicate {
namespace {

constexpr double kLeastTimeout = 0.001;     // seconds
constexpr double kMostTimeout = 2000000.0;  // seconds
constexpr double kLeastStraggler = 1.0;
constexpr double kMostStraggler = 1000.0;
constexpr std::int32_t kBlock = kMaxTids;  // members of one task-id list
// A worker's start (a Python worker's imports on a busy host take seconds)
// that is not counted against its first job's timeout: a task that says
// when it is up has its job's time start then, a classic one keeps all of
// it (farm/engine.h).
constexpr std::int32_t kStartUpMs = 30000;

Status bad(std::string message) {
  return {StatusCode::bad_settings, std::move(message)};
}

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

// The names of `text`, separated by blanks or commas.
std::vector<std::string> names_in(std::string_view text) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find_first_of(" ,\t", at), text.size());
    if (end > at) names.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

// The task-id list of the members `tids`, as the workers read it.
Outgoing block_list(std::span<const TaskId> tids) {
  Outgoing message = begin_message();
  pack(message, static_cast<std::int32_t>(tids.size()));
  pack(message, tids);
  return message;
}

// The state of a call: one at a time on a pool, the process's signals
// taken at the library's safe points while it runs.
class InCall {
 public:
  explicit InCall(bool& flag) : flag_(flag) { flag_ = true; }
  ~InCall() { flag_ = false; }
  InCall(const InCall&) = delete;
  InCall& operator=(const InCall&) = delete;

 private:
  bool& flag_;
  PoolCallGuard guard_;
};

}  // namespace

Status connect_vm(const VmRequest& request, std::string& program) {
  return prepare_vm(request, program);
}

PoolCore::PoolCore() {
  end_action_.context = this;
  end_action_.kill = kill_action;
  end_action_.interrupted = interrupted_action;
  end_action_.end_line = end_line_action;
}

PoolCore::~PoolCore() {
  // A pool destroyed as the process ends (a Pool of static storage) has
  // had its end actions; the library's state it would use may be gone.
  if (phase_ != Phase::closed && !in_call_ && !process_ending()) static_cast<void>(close());
}

// ---- Settings and the steps of open ----

Status PoolCore::check_settings(const PoolSettings& s) const {
  if (s.program.empty() || s.program.size() > ProgramField::kLength) {
    return bad("the worker program must be a name or path of 1 to " +
               std::to_string(ProgramField::kLength) + " characters");
  }
  if (s.workers < 1) {
    return bad(std::to_string(s.workers) + " workers: a pool holds 1 or more");
  }
  if (s.start < 0 || s.shift < 0) {
    return bad("the placement's start and shift must not be negative");
  }
  if (s.job_timeout && !(*s.job_timeout >= kLeastTimeout && *s.job_timeout <= kMostTimeout)) {
    return bad("the job timeout must lie in 0.001 .. 2000000 seconds");
  }
  if (s.straggler && !(*s.straggler >= kLeastStraggler && *s.straggler <= kMostStraggler)) {
    return bad("the straggler factor must lie in 1 .. 1000");
  }
  if (s.evaluations && *s.evaluations < 1) {
    return bad("the number of evaluations must be at least 1");
  }
  if (s.max_replacements && *s.max_replacements < 0) {
    return bad("the number of replacements must not be negative");
  }
  if (s.failed != FailedJobs::stop && s.failed != FailedJobs::return_failed) {
    return bad("failed must be one of COMM_FAILED_*");
  }
  if (s.progress != PoolProgress::off && s.progress != PoolProgress::terminal &&
      s.progress != PoolProgress::always) {
    return bad("progress must be one of COMM_PROGRESS_*");
  }
  if (s.vm != PoolVm::running && s.vm != PoolVm::private_vm) {
    return bad("vm must be one of COMM_VM_*");
  }
  if (s.route != PoolRoute::daemon && s.route != PoolRoute::direct) {
    return bad("route must be one of COMM_ROUTE_*");
  }
  if (s.chunk < 1 || s.chunk > kMostChunk) {
    return bad("chunk must lie in 1 .. " + std::to_string(kMostChunk));
  }
  if (s.hostfile && s.hostfile->empty()) return bad("the hostfile must not be an empty name");
  return {};
}

Status PoolCore::prepare(const PoolSettings& settings) {
  if (phase_ != Phase::closed) return {StatusCode::busy, "the pool is open already"};
  if (Status status = check_settings(settings); !status) return status;
  // The stop notices of an earlier pool leave before anything else.
  confirm_sends();
  aids_ = AidsSettings{};
  if (settings.journal) aids_.journal = std::string(*settings.journal);
  if (settings.job_log) aids_.job_log = std::string(*settings.job_log);
  aids_.evaluations = settings.evaluations;
  aids_.progress = progress_mode(settings.progress);
  aids_.summary = settings.summary;
  if (settings.status && !settings.status->empty()) aids_.status = std::string(*settings.status);
  aids_.program = std::string(settings.program);
  if (Status status = services_.open(aids_); !status) return status;
  program_name_ = std::string(settings.program);
  workers_ = settings.workers;
  start_ = settings.start;
  shift_ = settings.shift;
  policy_ = FarmPolicy{};
  if (settings.job_timeout) {
    policy_.job_timeout_ms = static_cast<std::int32_t>(std::ceil(*settings.job_timeout * 1000.0));
    policy_.startup_ms = kStartUpMs;
  }
  if (settings.straggler) policy_.straggler_factor = *settings.straggler;
  policy_.respawn = settings.respawn;
  policy_.max_replacements = settings.max_replacements.value_or(2 * settings.workers);
  policy_.failed_return = settings.failed == FailedJobs::return_failed;
  policy_.chunk = settings.chunk;
  told_single_jobs_ = false;
  queue_records_ = settings.queue_records;
  route_ = settings.route;
  // The shipped master keeps its behaviour: its lost workers are replaced.
  policy_.ask_worker_notes = !settings.queue_records;
  vm_ = VmRequest{};
  vm_.caller = settings.vm_caller;
  vm_.private_vm = settings.vm == PoolVm::private_vm || settings.hostfile.has_value();
  if (settings.hostfile) vm_.hostfile = std::string(*settings.hostfile);
  if (settings.exports) vm_.exports = names_in(*settings.exports);
  evaluations_ = 0;
  next_id_ = 1;
  pending_ = 0;
  kept_ = false;
  phase_ = Phase::prepared;
  return {};
}

Status PoolCore::connect() {
  if (phase_ != Phase::prepared) {
    return {StatusCode::busy,
            phase_ == Phase::closed ? "the pool is not prepared" : "the pool is connected already"};
  }
  Status status = connect_vm(vm_, program_name_);
  vm_user_ = status.ok();
  if (status && program_name_.size() > ProgramField::kLength) {
    status = bad("worker program " + program_name_ + ": longer than " +
                 std::to_string(ProgramField::kLength) + " characters");
  }
  if (!status) {
    if (vm_user_) release_vm();
    vm_user_ = false;
    static_cast<void>(services_.close(false));
    phase_ = Phase::closed;
    return status;
  }
  program_ = ProgramField::from(program_name_);
  phase_ = Phase::connected;
  return {};
}

Status PoolCore::start() {
  if (phase_ != Phase::connected) {
    return {StatusCode::busy, phase_ == Phase::started ? "the pool's workers are started"
                                                       : "the pool is not connected"};
  }
  const InCall call(in_call_);
  const auto give_up = [&](Status status) {
    static_cast<void>(services_.close(false));
    let_go_of_vm();
    phase_ = Phase::closed;
    return status;
  };
  // The master alone asks for direct links, before its first spawn.
  if (route_ == PoolRoute::direct) {
    if (const std::int32_t status = ask_direct_route(); status < 0) {
      return give_up({StatusCode::no_daemon, "direct links could not be asked for (PVM status " +
                                                 std::to_string(status) + ")"});
    }
  }
  SpawnedTasks spawned;
  const std::optional<SpawnFailure> failure =
      spawn_tasks(kWorkerProgram, program_, workers_, start_, shift_,
                  SpawnLimits{false, kMostTasksPerHost}, spawned);
  if (failure) {
    // The workers that did start have no pool to work for.
    if (failure->spawned) kill_tasks(spawned.tids);
    return give_up({failure->code, failure->message});
  }
  const std::span<const TaskId> tids = spawned.tids;
  for (std::size_t first = 0; first < tids.size(); first += kBlock) {
    const std::span<const TaskId> block =
        tids.subspan(first, std::min<std::size_t>(kBlock, tids.size() - first));
    const std::int32_t status = multicast_message(block_list(block), block, kTidsTag);
    if (status < 0) {
      kill_tasks(tids);
      return give_up({StatusCode::spawn_failed,
                      "the task-id list could not be sent to the workers (PVM status " +
                          std::to_string(status) + ")"});
    }
  }
  hosts_ = spawned.hosts;
  rotation_.hosts = spawned.placement.next;
  rotation_.shift = shift_;
  rotation_.shunned.clear();
  replacements_ = 0;
  farm_.reset(*this, policy_, kJobTag, workers_ > kBlock ? kBlock : 0, replacements_, "x_cque_c");
  for (const TaskId tid : tids) farm_.add_member(tid);
  watch_tasks(tids);
  services_.start(tids, hosts_);
  add_end_action(&end_action_);
  channels_failed_before_ = records::first_failure().has_value();
  phase_ = Phase::started;
  return {};
}

Status PoolCore::open(const PoolSettings& settings) {
  if (Status status = prepare(settings); !status) return status;
  if (Status status = connect(); !status) return status;
  return start();
}

// ---- The calls ----

Status PoolCore::usable(bool stopped_too) const {
  switch (phase_) {
    case Phase::closed:
      return {StatusCode::not_open, "the pool is not open"};
    case Phase::prepared:
    case Phase::connected:
      return {StatusCode::not_open, "the pool's workers are not started"};
    case Phase::stopped:
      if (!stopped_too) {
        return {StatusCode::stopped,
                "an earlier error stopped the pool: close it and open a new one"};
      }
      break;
    case Phase::started:
      break;
  }
  if (in_call_) {
    return {StatusCode::busy,
            "the pool is inside a call already (a signal handler, another thread)"};
  }
  return {};
}

Status PoolCore::check_journal(std::span<const double> inputs, std::int32_t n, std::int32_t k) {
  if (phase_ == Phase::closed) return {StatusCode::not_open, "the pool is not open"};
  if (phase_ == Phase::stopped) return usable();
  if (n < 0 || k < 0) return bad("n and k must not be negative");
  if (inputs.size() < static_cast<std::size_t>(n) * static_cast<std::size_t>(k)) {
    return bad("the inputs hold fewer than n * k values");
  }
  return services_.check(evaluations_ + 1, n, inputs, k);
}

PoolCore::Job& PoolCore::job(Slot slot) {
  return jobs_[static_cast<std::size_t>(slot)];
}

// A slot of the engine for a new job with id `id`.
Slot PoolCore::new_job(std::int64_t id) {
  const Slot slot = farm_.allocate();
  if (static_cast<std::size_t>(slot) >= jobs_.size())
    jobs_.resize(static_cast<std::size_t>(slot) + 1);
  Job& j = job(slot);
  j.id = id;
  j.evaluation = 0;
  j.position = 0;
  j.state = JobState::pending;
  j.k = 0;
  j.input = nullptr;
  j.outcome = COMM_OUTCOME_DONE;
  j.values.clear();
  return slot;
}

JobKey PoolCore::key(const Job& j) const {
  return j.evaluation > 0 ? JobKey{j.evaluation, j.position} : JobKey{0, j.id};
}

// The first result of the evaluation says how many values each has: where
// they go is decided then. False when none fits the room given.
bool PoolCore::decide_place(std::int32_t count) {
  Evaluation& e = eval_;
  e.m = count;
  e.step = e.stride > 0 ? e.stride : count;
  const bool given = e.results != nullptr || e.capacity > 0;
  if (queue_records_ && given) {
    // As the classic queue: each result into its slot, or refused.
    e.direct = true;
  } else if (given) {
    const std::int64_t reach = e.n == 0 ? 0 : std::int64_t{e.n - 1} * e.step + count;
    e.direct = e.step >= count && reach <= e.capacity && e.results != nullptr;
  } else {
    e.direct = false;
  }
  if (!e.direct) {
    store_.resize(static_cast<std::size_t>(e.n) * static_cast<std::size_t>(count));
  }
  return true;
}

std::span<double> PoolCore::place_of(std::int32_t position) {
  const Evaluation& e = eval_;
  const auto p = static_cast<std::size_t>(position - 1);
  const auto m = static_cast<std::size_t>(e.m);
  if (e.direct) return {e.results + p * static_cast<std::size_t>(e.step), m};
  return {store_.data() + p * m, m};
}

// The journal's result of individual `job` of the evaluation beginning.
std::span<double> PoolCore::place(std::int32_t job, std::int32_t count) {
  Evaluation& e = eval_;
  if (e.m < 0) decide_place(count);
  if (count != e.m) return {};
  if (e.direct && (std::int64_t{job - 1} * e.step + count > e.capacity)) return {};
  from_journal_[static_cast<std::size_t>(job - 1)] = 1;
  outcomes_[static_cast<std::size_t>(job - 1)] = COMM_OUTCOME_DONE;
  return place_of(job);
}

Status PoolCore::evaluate(std::span<const double> inputs, std::int32_t n, std::int32_t k,
                          double* results, std::int64_t capacity, std::int32_t stride,
                          std::int32_t& m) {
  m = 0;
  if (Status status = usable(); !status) return status;
  const InCall call(in_call_);
  // Every call is an evaluation, whatever becomes of it: the journal and
  // the job log number them as the caller counts them.
  const std::int32_t evaluation = ++evaluations_;
  if (n < 0 || k < 0) return bad("n and k must not be negative");
  if (k > kBufferValues) {
    return {StatusCode::does_not_fit, std::to_string(k) +
                                          " values per individual: a worker takes " + "at most " +
                                          std::to_string(kBufferValues)};
  }
  if (stride < 0) return bad("the stride must not be negative");
  if (capacity < 0) return bad("the capacity of the results must not be negative");
  if (results == nullptr && capacity > 0) return bad("results of capacity > 0 must be given");
  const auto values = static_cast<std::size_t>(n) * static_cast<std::size_t>(k);
  if (inputs.size() < values) {
    return bad("the inputs hold " + std::to_string(inputs.size()) +
               " values, not n * k = " + std::to_string(values));
  }
  kept_ = false;
  eval_ = Evaluation{};
  eval_.active = true;
  eval_.number = evaluation;
  eval_.n = n;
  eval_.results = results;
  eval_.capacity = capacity;
  eval_.stride = stride;
  eval_.remaining = n;
  outcomes_.assign(static_cast<std::size_t>(n), COMM_OUTCOME_DONE);
  from_journal_.assign(static_cast<std::size_t>(n), 0);
  store_.clear();
  std::int32_t taken = 0;
  if (Status status = services_.begin_evaluation(evaluation, n, inputs, k, *this, taken); !status) {
    eval_.active = false;
    return after_call(status);
  }
  eval_.remaining = n - taken;
  // The evaluation's ids are taken whatever the journal answers, so that a
  // program that does the same again gets the same ids for what it submits.
  const std::int64_t first = next_id_;
  next_id_ += n;
  for (std::int32_t p = 1; p <= n; ++p) {
    if (from_journal_[static_cast<std::size_t>(p - 1)] != 0) continue;
    const Slot slot = new_job(first + p - 1);
    Job& j = job(slot);
    j.evaluation = evaluation;
    j.position = p;
    j.k = k;
    j.input = inputs.data() + static_cast<std::size_t>(p - 1) * static_cast<std::size_t>(k);
    farm_.add(slot, j.id);
  }
  // Lost workers are replaced anew in each evaluation: a pool that returns
  // failed individuals goes on for as many generations as workers start.
  replacements_ = 0;
  farm_.dispatch(true);
  Status status = run_until_evaluated();
  eval_.active = false;
  if (!status) return status;
  m = std::max(eval_.m, 0);
  // A failed individual's results are NaN.
  if (m > 0) {
    for (std::int32_t p = 1; p <= n; ++p) {
      if (outcomes_[static_cast<std::size_t>(p - 1)] != COMM_OUTCOME_FAILED) continue;
      const std::span<double> at = place_of(p);
      std::fill(at.begin(), at.end(), std::numeric_limits<double>::quiet_NaN());
    }
  }
  if (eval_.m >= 0 && !eval_.direct) {
    kept_ = true;
    kept_m_ = eval_.m;
    if (results != nullptr || capacity > 0) {
      return {StatusCode::does_not_fit,
              std::to_string(n) + " results of " + std::to_string(m) + " values do not fit the " +
                  std::to_string(capacity) + " values given" +
                  (stride > 0 ? ", " + std::to_string(stride) + " apart" : std::string()) +
                  "; they are kept in the pool"};
    }
  } else if (results == nullptr && capacity == 0) {
    kept_ = true;
    kept_m_ = m;
  }
  return {};
}

// Runs the engine until the evaluation has every result.
Status PoolCore::run_until_evaluated() {
  while (!farm_.fault() && eval_.remaining > 0) {
    // Jobs wait and every living member would compute one: none is left.
    if (!farm_.can_go_on()) {
      farm_.no_member_left(farm_.unanswered());
      break;
    }
    farm_.step();
  }
  maybe_batch_done();
  return after_call({});
}

// Every job given to the pool is answered: the copies still running are
// stopped and the batch of the progress line ends.
void PoolCore::maybe_batch_done() {
  if (farm_.fault() || farm_.unanswered() > 0) return;
  farm_.stop_losing_copies();
  services_.batch_done();
}

// A call's end: a failed output of the pool's channels, or a fault of the
// engine, stops the pool.
Status PoolCore::after_call(Status status) {
  check_channels();
  if (farm_.fault()) return stopped_by(farm_.take_fault());
  return status;
}

void PoolCore::check_channels() {
  if (channels_failed_before_ || farm_.fault()) return;
  if (const std::optional<records::ChannelFailure> failure = records::first_failure()) {
    farm_.fail(StatusCode::file_failed, records::describe(*failure));
  }
}

Status PoolCore::stopped_by(FarmFault fault) {
  services_.stopped();
  kill_members();
  phase_ = Phase::stopped;
  if (queue_records_ && !fault.record.empty()) {
    records::write_text(records::kStdout, fault.record);
  }
  return std::move(fault.status);
}

Status PoolCore::results(double* results, std::int64_t capacity, std::int32_t stride) {
  if (Status status = usable(true); !status) return status;
  if (stride < 0) return bad("the stride must not be negative");
  if (capacity < 0 || (results == nullptr && capacity > 0)) {
    return bad("the results must be given with a capacity of 0 or more");
  }
  if (!kept_) return bad("no results are kept: the last evaluation wrote them where it was told");
  const std::int32_t m = kept_m_;
  const std::int32_t n = static_cast<std::int32_t>(outcomes_.size());
  const std::int64_t step = stride > 0 ? stride : m;
  const std::int64_t reach = n == 0 ? 0 : std::int64_t{n - 1} * step + m;
  if (step < m || reach > capacity) {
    return {StatusCode::does_not_fit, std::to_string(n) + " results of " + std::to_string(m) +
                                          " values do not fit the " + std::to_string(capacity) +
                                          " values given"};
  }
  for (std::int32_t p = 0; p < n && m > 0; ++p) {
    std::copy_n(store_.begin() + static_cast<std::ptrdiff_t>(p) * m, m,
                results + static_cast<std::ptrdiff_t>(p) * step);
  }
  return {};
}

Status PoolCore::submit(std::span<const double> inputs, std::int32_t n, std::int32_t k,
                        std::int64_t& first) {
  first = 0;
  if (Status status = usable(); !status) return status;
  const InCall call(in_call_);
  if (n < 0 || k < 0) return bad("n and k must not be negative");
  if (k > kBufferValues) {
    return {StatusCode::does_not_fit, std::to_string(k) +
                                          " values per individual: a worker takes " + "at most " +
                                          std::to_string(kBufferValues)};
  }
  const auto values = static_cast<std::size_t>(n) * static_cast<std::size_t>(k);
  if (inputs.size() < values) {
    return bad("the inputs hold " + std::to_string(inputs.size()) +
               " values, not n * k = " + std::to_string(values));
  }
  // A journal of other input refuses the whole call before any job goes in.
  for (std::int32_t p = 0; p < n; ++p) {
    const std::span<const double> x = inputs.subspan(
        static_cast<std::size_t>(p) * static_cast<std::size_t>(k), static_cast<std::size_t>(k));
    if (Status status = services_.check_submitted(next_id_ + p, x); !status) return status;
  }
  first = next_id_;
  // A submit while every job has its result begins a batch: its own
  // replacements, as an evaluation has.
  if (farm_.unanswered() == 0) replacements_ = 0;
  std::int64_t from_journal = 0;
  for (std::int32_t p = 0; p < n; ++p) {
    const Slot slot = new_job(next_id_++);
    Job& j = job(slot);
    const double* x = inputs.data() + static_cast<std::size_t>(p) * static_cast<std::size_t>(k);
    j.own_input.assign(x, x + k);
    j.input = j.own_input.data();
    j.k = k;
    ++pending_;
    by_id_.put(j.id, slot);
    bool found = false;
    if (Status status =
            services_.take_submitted(j.id, {j.input, static_cast<std::size_t>(k)}, j.values, found);
        !status) {
      // The journal changed under the pool: it cannot go on with it.
      farm_.fail(StatusCode::file_failed, status.message());
      found = false;
    }
    if (found) {
      ++from_journal;
      j.state = JobState::finished;
      farm_.add_answered(slot, j.id);
      finished_.push_back(Finished{slot, j.id});
    } else {
      farm_.add(slot, j.id);
    }
  }
  if (n > 0) services_.submitted(n, from_journal);
  farm_.dispatch(false);
  maybe_batch_done();
  return after_call({});
}

Status PoolCore::wait(double timeout, double* results, std::int64_t capacity, std::int64_t& id,
                      std::int32_t& m, std::int32_t& outcome) {
  id = 0;
  m = 0;
  outcome = COMM_OUTCOME_DONE;
  if (Status status = usable(); !status) return status;
  const InCall call(in_call_);
  if (capacity < 0 || (results == nullptr && capacity > 0)) {
    return bad("the results must be given with a capacity of 0 or more");
  }
  if (std::isnan(timeout)) return bad("the timeout must be a number of seconds");
  const Millis deadline =
      timeout < 0 ? -1
                  : now_ms() + static_cast<Millis>(std::ceil(std::min(timeout, 1e12) * 1000.0));
  farm_.dispatch(false);
  bool looked = false;
  for (;;) {
    if (farm_.fault()) return after_call({});
    // Finished jobs whose result was cancelled are passed over.
    while (!finished_.empty()) {
      const Finished f = finished_.front();
      const Job& j = job(f.slot);
      if (j.id == f.id && j.state == JobState::finished) break;
      finished_.pop_front();
    }
    if (!finished_.empty()) {
      const Finished f = finished_.front();
      Job& j = job(f.slot);
      id = j.id;
      outcome = j.outcome;
      m = static_cast<std::int32_t>(j.values.size());
      if (m > capacity) {
        return after_call(
            {StatusCode::does_not_fit, "job " + std::to_string(j.id) + " has " + std::to_string(m) +
                                           " values, more than the " + std::to_string(capacity) +
                                           " of the room given: take it again with more room"});
      }
      std::copy(j.values.begin(), j.values.end(), results);
      finished_.pop_front();
      by_id_.erase(j.id);
      --pending_;
      j.state = JobState::taken;
      farm_.release(f.slot);
      return after_call({});
    }
    if (pending_ == 0)
      return after_call({StatusCode::idle, "no job waits for its result to be taken"});
    if (!farm_.can_go_on()) {
      farm_.no_member_left(farm_.unanswered());
      continue;
    }
    Millis most = -1;
    if (deadline >= 0) {
      most = std::max<Millis>(deadline - now_ms(), 0);
      if (most == 0 && looked) {
        return after_call({StatusCode::timeout, "no job finished within the time given"});
      }
    }
    farm_.step(most);
    looked = true;
    maybe_batch_done();
  }
}

Status PoolCore::cancel(std::int64_t id) {
  if (Status status = usable(); !status) return status;
  const Slot* at = by_id_.find(id);
  if (at == nullptr)
    return {StatusCode::unknown_job, "no job " + std::to_string(id) + " waits or runs"};
  const Slot slot = *at;
  Job& j = job(slot);
  by_id_.erase(id);
  --pending_;
  if (j.state == JobState::finished) {
    // Its result is dropped: wait passes it over.
    j.state = JobState::dropped;
    farm_.release(slot);
    return {};
  }
  j.state = JobState::dropped;
  farm_.cancel(slot);
  services_.cancelled(1);
  maybe_batch_done();
  return {};
}

const std::string& PoolCore::status_url() const {
  return services_.status_url();
}

std::string PoolCore::status_json() const {
  return services_.status_json();
}

std::int32_t PoolCore::workers() const {
  return phase_ == Phase::started || phase_ == Phase::stopped ? farm_.members() : 0;
}

void PoolCore::kill_members() {
  tids_.clear();
  for (std::int32_t i = 0; i < farm_.members(); ++i) tids_.push_back(farm_.tid(i));
  kill_tasks(tids_);
}

// Lets go of the members: their watch retired, their messages no more kept.
void PoolCore::release_members() {
  tids_.clear();
  for (std::int32_t i = 0; i < farm_.members(); ++i) tids_.push_back(farm_.tid(i));
  retire_tasks(tids_);
  farm_.close();
  remove_end_action(&end_action_);
  jobs_.clear();
  by_id_.clear();
  finished_.clear();
  pending_ = 0;
}

Status PoolCore::close() {
  if (phase_ == Phase::closed) return {StatusCode::not_open, "the pool is not open"};
  if (in_call_) {
    return {StatusCode::busy,
            "the pool is inside a call already (a signal handler, another thread)"};
  }
  const InCall call(in_call_);
  Status status;
  switch (phase_) {
    case Phase::closed:
      break;
    case Phase::prepared:
    case Phase::connected:
      status = services_.close(false);
      break;
    case Phase::started: {
      for (std::int32_t i = 0; i < farm_.members(); ++i) {
        // A member still computing a job whose result nobody will take
        // is stopped at once; the others take their stop notice.
        if (farm_.computing(i)) {
          kill_task(farm_.tid(i));
          continue;
        }
        const std::int32_t sent = send_stop_notice(farm_.tid(i), kJobTag);
        if (sent < 0) {
          records::print(records::kTrace, "stop notice to member", i, " not sent, info=", sent);
        }
      }
      // The notices must have left the process before it ends.
      flush_sends_before_exit();
      // Jobs still out when the pool closes did not complete.
      status = services_.close(farm_.unanswered() > 0);
      release_members();
      break;
    }
    case Phase::stopped:
      status = services_.close(true);
      release_members();
      break;
  }
  let_go_of_vm();
  phase_ = Phase::closed;
  return status;
}

void PoolCore::let_go_of_vm() {
  if (!vm_user_) return;
  vm_user_ = false;
  // The stop notices leave before a private virtual machine is halted.
  confirm_sends();
  release_vm();
}

// ---- What the engine asks ----

std::span<const double> PoolCore::input(Slot slot) {
  const Job& j = job(slot);
  return {j.input, static_cast<std::size_t>(j.k)};
}

std::int32_t PoolCore::job_number(Slot slot) {
  const Job& j = job(slot);
  if (j.evaluation > 0) return j.position;
  return static_cast<std::int32_t>(std::min<std::int64_t>(j.id, INT32_MAX));
}

ResultFault PoolCore::place(Slot slot, std::int32_t count, std::span<double>& into) {
  Job& j = job(slot);
  if (j.evaluation == 0) {
    j.values.resize(static_cast<std::size_t>(count));
    into = j.values;
  } else {
    if (eval_.m < 0) decide_place(count);
    if (count != eval_.m) return ResultFault::count_unlike;
    if (eval_.direct && std::int64_t{j.position - 1} * eval_.step + count > eval_.capacity) {
      return ResultFault::slot_outside;
    }
    into = place_of(j.position);
  }
  last_place_ = into;
  return ResultFault::none;
}

void PoolCore::filed(Slot slot, std::int32_t) {
  Job& j = job(slot);
  if (j.evaluation == 0) {
    j.state = JobState::finished;
    finished_.push_back(Finished{slot, j.id});
    return;
  }
  --eval_.remaining;
  j.state = JobState::taken;
  farm_.release(slot);
}

void PoolCore::failed(Slot slot) {
  Job& j = job(slot);
  j.outcome = COMM_OUTCOME_FAILED;
  if (j.evaluation == 0) {
    j.values.clear();
    j.state = JobState::finished;
    finished_.push_back(Finished{slot, j.id});
    return;
  }
  outcomes_[static_cast<std::size_t>(j.position - 1)] = COMM_OUTCOME_FAILED;
  --eval_.remaining;
  j.state = JobState::taken;
  farm_.release(slot);
}

void PoolCore::started(Slot slot, std::int32_t member, TaskId tid, std::int32_t attempt) {
  services_.started(key(job(slot)), member, tid, attempt);
}

bool PoolCore::ended(Slot slot, std::int32_t member, TaskId tid, std::int32_t attempt,
                     JobOutcome outcome) {
  const Job& j = job(slot);
  const std::span<const double> values = outcome == JobOutcome::done
                                             ? std::span<const double>(last_place_)
                                             : std::span<const double>();
  return services_.ended(key(j), member, tid, attempt, outcome, input(slot), values);
}

std::int32_t PoolCore::send_block_list(std::int32_t member, TaskId tid) {
  const std::int32_t first = member / kBlock * kBlock;
  const std::int32_t last = std::min(first + kBlock, farm_.members());
  tids_.clear();
  for (std::int32_t i = first; i < last; ++i) tids_.push_back(i == member ? tid : farm_.tid(i));
  return send_message(block_list(tids_), tid, kTidsTag);
}

std::int32_t PoolCore::send_list(void* context, TaskId tid) {
  auto* self = static_cast<PoolCore*>(context);
  return self->send_block_list(self->replacing_, tid);
}

std::optional<Replacement> PoolCore::replace(std::int32_t member, TaskId old) {
  // A member lost without a job in hand is known lost from here.
  services_.lost(member, old);
  replacing_ = member;
  return replace_member(rotation_, program_, member, old, send_list, this);
}

void PoolCore::replaced(std::int32_t member, TaskId, TaskId tid, const NameField& host) {
  services_.replaced(member, tid, host);
}

void PoolCore::takes_single_jobs(std::int32_t member, TaskId tid) {
  if (told_single_jobs_) return;
  told_single_jobs_ = true;
  say("chunk " + std::to_string(policy_.chunk) + ": worker task " + std::to_string(tid) +
      " (member " + std::to_string(member) + ") of " + program_name_ +
      " takes no chunks (it is no worker on the serve loop): its jobs, and those of every "
      "such worker, go out one at a time");
}

void PoolCore::shun_host_of(TaskId tid) {
  communicate::shun_host_of(rotation_, tid);
}

std::int32_t PoolCore::trap_k() {
  if (eval_.active) return eval_.n + 1;
  return static_cast<std::int32_t>(std::min<std::int64_t>(farm_.unanswered() + 1, INT32_MAX));
}

// ---- The ways out ----

std::int32_t PoolCore::kill_action(void* context) {
  auto* self = static_cast<PoolCore*>(context);
  if (self->phase_ != Phase::started) return 0;
  self->kill_members();
  return static_cast<std::int32_t>(self->tids_.size());
}

void PoolCore::interrupted_action(void* context) {
  static_cast<PoolCore*>(context)->services_.interrupted();
}

void PoolCore::end_line_action(void* context) {
  static_cast<PoolCore*>(context)->services_.end_line();
}

// ---- The C++ class ----

Pool::Pool() = default;
Pool::~Pool() = default;
Pool::Pool(Pool&& other) noexcept = default;
Pool& Pool::operator=(Pool&& other) noexcept = default;

namespace {

Status not_open() {
  return {StatusCode::not_open, "the pool is not open"};
}

}  // namespace

Status Pool::open(const PoolSettings& settings) {
  if (!core_) core_ = std::make_unique<PoolCore>();
  return core_->open(settings);
}

Status Pool::prepare(const PoolSettings& settings) {
  if (!core_) core_ = std::make_unique<PoolCore>();
  return core_->prepare(settings);
}

Status Pool::connect() {
  return core_ ? core_->connect() : not_open();
}

Status Pool::start() {
  return core_ ? core_->start() : not_open();
}

Status Pool::check_journal(std::span<const double> inputs, std::int32_t n, std::int32_t k) const {
  return core_ ? core_->check_journal(inputs, n, k) : not_open();
}

Status Pool::evaluate(std::span<const double> inputs, std::int32_t n, std::int32_t k,
                      std::span<double> results, std::int32_t stride, std::int32_t& m,
                      std::span<Outcome> outcomes) {
  m = 0;
  if (!core_) return not_open();
  if (!outcomes.empty() && n >= 0 && outcomes.size() < static_cast<std::size_t>(n)) {
    return {StatusCode::bad_settings, "the outcomes hold fewer than n entries"};
  }
  Status status = core_->evaluate(inputs, n, k, results.data(),
                                  static_cast<std::int64_t>(results.size()), stride, m);
  if (!outcomes.empty() && (status || status.code() == StatusCode::does_not_fit)) {
    const std::span<const std::int32_t> got = core_->outcomes();
    for (std::size_t p = 0; p < got.size(); ++p) outcomes[p] = static_cast<Outcome>(got[p]);
  }
  return status;
}

Status Pool::results(std::span<double> results, std::int32_t stride, std::span<Outcome> outcomes) {
  if (!core_) return not_open();
  Status status = core_->results(results.data(), static_cast<std::int64_t>(results.size()), stride);
  const std::span<const std::int32_t> got = core_->outcomes();
  if (status && !outcomes.empty()) {
    for (std::size_t p = 0; p < got.size() && p < outcomes.size(); ++p) {
      outcomes[p] = static_cast<Outcome>(got[p]);
    }
  }
  return status;
}

Status Pool::submit(std::span<const double> inputs, std::int32_t n, std::int32_t k, JobId& first) {
  first = 0;
  return core_ ? core_->submit(inputs, n, k, first) : not_open();
}

Status Pool::wait(double timeout, std::span<double> results, JobResult& result) {
  result = JobResult{};
  if (!core_) return not_open();
  std::int32_t outcome = COMM_OUTCOME_DONE;
  Status status = core_->wait(timeout, results.data(), static_cast<std::int64_t>(results.size()),
                              result.id, result.m, outcome);
  result.outcome = static_cast<Outcome>(outcome);
  return status;
}

Status Pool::cancel(JobId id) {
  return core_ ? core_->cancel(id) : not_open();
}

std::int64_t Pool::pending() const {
  return core_ ? core_->pending() : 0;
}

std::int32_t Pool::workers() const {
  return core_ ? core_->workers() : 0;
}

std::string Pool::status_url() const {
  return core_ ? core_->status_url() : std::string();
}

std::string Pool::status_json() const {
  return core_ ? core_->status_json() : std::string();
}

bool Pool::is_open() const {
  return core_ && core_->is_open();
}

Status Pool::close() {
  return core_ ? core_->close() : not_open();
}

}  // namespace communicate
