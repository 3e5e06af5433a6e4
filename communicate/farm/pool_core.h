// Internal: one pool of workers, the object behind the C++ class Pool and
// the C handle comm_pool (communicate/pool.h says what each call does).
//
// It feeds a job engine (farm/engine.h) from storage that grows with the
// work and is reused: a table of jobs by the engine's slots (each with its
// id, its evaluation and place in it, its input and its result), a hash
// table of the ids of jobs submitted on their own, a ring of the finished
// ones whose results wait to be taken. An evaluation's jobs read the
// caller's inputs in place and file their results straight from PVM's
// buffer into the caller's results (or, when those are not given or turn
// out too small, into the pool's own store of the evaluation); a
// submitted job's input is copied (the caller's array need not live on)
// and its result goes into its slot until wait takes it. Memory is
// bounded by the jobs whose result is not taken yet.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "communicate/pool.h"
#include "communicate/vm.h"
#include "core/flat_map.h"
#include "core/guard.h"
#include "farm/engine.h"
#include "farm/respawn.h"
#include "farm/spawn.h"
#include "run/journal.h"
#include "run/services.h"

namespace communicate {

// The most tasks the pool puts on one host, those running there counted:
// Debian's pvmd 3.4.6 keeps two descriptors per task (its socket and the
// pipe of its output) in select()'s descriptor sets and ends ("bad fd
// 1024") when one passes FD_SETSIZE (1024): it held 501 tasks and ended
// before 511 here. 460 leave it some 90 descriptors of margin
// (bench/README.md, "How many tasks a host's daemon holds").
inline constexpr std::int32_t kMostTasksPerHost = 460;

// Checks, starts and runs a pool's virtual machine: prepare_vm's checks and
// its private virtual machine, as a Status.
Status connect_vm(const VmRequest& request, std::string& program);

class PoolCore final : public FarmClient, public JournalPlaces {
 public:
  PoolCore();
  ~PoolCore() override;
  PoolCore(const PoolCore&) = delete;
  PoolCore& operator=(const PoolCore&) = delete;

  Status prepare(const PoolSettings& settings);
  Status connect();
  Status start();
  Status open(const PoolSettings& settings);
  Status check_journal(std::span<const double> inputs, std::int32_t n, std::int32_t k);
  Status evaluate(std::span<const double> inputs, std::int32_t n, std::int32_t k, double* results,
                  std::int64_t capacity, std::int32_t stride, std::int32_t& m);
  // The outcomes of the last evaluation, COMM_OUTCOME_* per individual.
  std::span<const std::int32_t> outcomes() const { return outcomes_; }
  Status results(double* results, std::int64_t capacity, std::int32_t stride);
  Status submit(std::span<const double> inputs, std::int32_t n, std::int32_t k,
                std::int64_t& first);
  Status wait(double timeout, double* results, std::int64_t capacity, std::int64_t& id,
              std::int32_t& m, std::int32_t& outcome);
  Status cancel(std::int64_t id);
  std::int64_t pending() const { return pending_; }
  std::int32_t workers() const;
  const std::string& status_url() const;
  std::string status_json() const;
  bool is_open() const { return phase_ != Phase::closed; }
  Status close();

  // ---- FarmClient ----
  std::span<const double> input(Slot slot) override;
  std::int32_t job_number(Slot slot) override;
  ResultFault place(Slot slot, std::int32_t count, std::span<double>& into) override;
  void filed(Slot slot, std::int32_t count) override;
  void failed(Slot slot) override;
  void result_index(std::int32_t) override {}
  void started(Slot slot, std::int32_t member, TaskId tid, std::int32_t attempt) override;
  bool ended(Slot slot, std::int32_t member, TaskId tid, std::int32_t attempt,
             JobOutcome outcome) override;
  const Status& problem() override { return services_.problem(); }
  std::optional<Replacement> replace(std::int32_t member, TaskId old) override;
  void replaced(std::int32_t member, TaskId old, TaskId tid, const NameField& host) override;
  void shun_host_of(TaskId tid) override;
  bool tick() override { return services_.tick(); }
  std::int32_t tick_ms() override { return services_.tick_ms(); }
  std::int32_t trap_k() override;
  void takes_single_jobs(std::int32_t member, TaskId tid) override;

  // ---- JournalPlaces ----
  std::span<double> place(std::int32_t job, std::int32_t count) override;

 private:
  enum class Phase { closed, prepared, connected, started, stopped };
  // Counts this pool out of the virtual machine's users (the last one
  // halts a private virtual machine).
  void let_go_of_vm();
  enum class JobState : std::uint8_t { unused, pending, finished, taken, dropped };

  // One job, by the engine's slot.
  struct Job {
    std::int64_t id = 0;
    std::int32_t evaluation = 0;  // 0: submitted on its own
    std::int32_t position = 0;    // from 1 in its evaluation
    JobState state = JobState::unused;
    std::int32_t k = 0;
    const double* input = nullptr;  // k values: the caller's, or `own_input`
    std::vector<double> own_input;
    std::vector<double> values;  // a submitted job's result
    std::int32_t outcome = COMM_OUTCOME_DONE;
  };

  struct Finished {
    Slot slot = kNoSlot;
    std::int64_t id = 0;
  };

  // The evaluation under way.
  struct Evaluation {
    bool active = false;
    std::int32_t number = 0;
    std::int32_t n = 0;
    double* results = nullptr;
    std::int64_t capacity = 0;
    std::int32_t stride = 0;
    std::int32_t m = -1;    // values per individual, -1 before the first result
    std::int32_t step = 0;  // between two individuals' results where they go
    bool direct = false;    // into the caller's results, else into the pool's store
    std::int32_t remaining = 0;
  };

  Status usable(bool stopped_too = false) const;
  Status check_settings(const PoolSettings& s) const;
  Job& job(Slot slot);
  Slot new_job(std::int64_t id);
  JobKey key(const Job& j) const;
  bool decide_place(std::int32_t count);
  std::span<double> place_of(std::int32_t position);
  Status run_until_evaluated();
  Status stopped_by(FarmFault fault);
  Status after_call(Status status);
  void check_channels();
  void maybe_batch_done();
  void kill_members();
  void release_members();
  std::int32_t send_block_list(std::int32_t member, TaskId tid);

  static std::int32_t send_list(void* context, TaskId tid);
  static std::int32_t kill_action(void* context);
  static void interrupted_action(void* context);
  static void end_line_action(void* context);

  Phase phase_ = Phase::closed;
  bool in_call_ = false;
  // Settings.
  std::string program_name_;
  ProgramField program_;
  std::int32_t workers_ = 0;
  std::int32_t start_ = 0;
  std::int32_t shift_ = 0;
  FarmPolicy policy_;
  bool told_single_jobs_ = false;  // a worker that takes no chunks has been named
  bool queue_records_ = false;
  PoolRoute route_ = PoolRoute::daemon;
  bool vm_user_ = false;  // connect counted this pool among the virtual machine's users
  VmRequest vm_;
  AidsSettings aids_;
  // Members.
  Farm farm_;
  SpawnRotation rotation_;
  std::int32_t replacements_ = 0;
  std::vector<VmHost> hosts_;
  std::int32_t replacing_ = 0;  // the member a replacement is for
  RunServices services_;
  EndAction end_action_;
  // Jobs.
  std::vector<Job> jobs_;
  FlatMap<std::int64_t, Slot> by_id_;  // submitted jobs whose result is not taken
  RingQueue<Finished> finished_;       // finished submitted jobs, in the order they finished
  std::int64_t next_id_ = 1;
  std::int64_t pending_ = 0;
  std::int32_t evaluations_ = 0;
  Evaluation eval_;
  std::vector<double> store_;           // an evaluation's results kept in the pool
  std::vector<std::int32_t> outcomes_;  // its outcomes
  std::vector<char> from_journal_;      // its individuals answered by the journal
  bool kept_ = false;                   // store_ holds the last evaluation's results
  std::int32_t kept_m_ = 0;
  std::span<double> last_place_;  // where the last result went
  std::vector<TaskId> tids_;      // scratch: task ids of the members
  bool channels_failed_before_ = false;
};

}  // namespace communicate
