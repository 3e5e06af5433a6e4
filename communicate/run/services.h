// Internal: the run services of one pool (its journal, job log, progress
// line and summary) as one object the pool owns.
//
// open opens the files when the pool is prepared (a journal or job log that
// cannot be created is refused then, before any worker starts), start
// begins the watch once the workers run. Jobs come in batches: an
// evaluation (begin_evaluation takes the journal's results for it), or jobs
// submitted on their own (submitted, take_submitted for each one's result
// in the journal); batch_done ends one. The pool's engine tells them of
// every attempt (started, ended), every replacement and every tick. A call
// that cannot write its file returns false and leaves the reason in
// problem().
//
// With a status address, open also binds the status page's server
// (run/status_server.h) and says its address on standard error; the
// services feed its board (run/status_board.h) and close stops it, no
// thread left.
//
// A run that does not complete still keeps what it has: when the pool is
// closed after an error, or the process exits with the pool open (exit()
// by the caller) or a termination signal ends it, interrupted() forces the
// journal to disk, ends the attempts running as "interrupted" in the job
// log, ends the progress line and writes the summary marked "interrupted".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "communicate/communicate.h"
#include "communicate/status.h"
#include "core/hosts.h"
#include "run/job_log.h"
#include "run/journal.h"
#include "run/status_board.h"
#include "run/status_server.h"
#include "run/watch.h"

namespace communicate {

struct AidsSettings {
  std::optional<std::string> journal;
  std::optional<std::int32_t> evaluations;  // of the run, when known: bounds the journal
  std::optional<std::string> job_log;
  ProgressMode progress = ProgressMode::none;
  bool summary = false;
  std::optional<std::string> status;  // the status page's address
  std::string program;                // the worker program, as the page names it
};

// A job as the journal and the job log name it: its evaluation (0: a job
// submitted on its own) and its number there (or its id).
struct JobKey {
  std::int32_t evaluation = 0;
  std::int64_t job = 0;
};

class RunServices {
 public:
  // Opens the journal and the job log (a journal that holds entries makes
  // the job log be continued).
  Status open(const AidsSettings& settings);
  bool is_open() const { return open_; }
  // The workers `tids` run, spawned on `hosts`: the watch begins.
  void start(std::span<const TaskId> tids, std::span<const VmHost> hosts);

  // Whether the journal holds results of other input for `evaluation` of
  // `jobs` jobs of `k` values at `inputs`.
  Status check(std::int32_t evaluation, std::int32_t jobs, std::span<const double> inputs,
               std::int32_t k);
  // Evaluation `evaluation` of `jobs` jobs begins: the journal's results
  // for it go to `places` (`taken` of them) and it joins the watch.
  Status begin_evaluation(std::int32_t evaluation, std::int32_t jobs,
                          std::span<const double> inputs, std::int32_t k, JournalPlaces& places,
                          std::int32_t& taken);
  // Whether the journal's result of submitted job `id`, when it holds one,
  // is of this input.
  Status check_submitted(std::int64_t id, std::span<const double> input) const {
    return open_ ? journal_.check_submitted(id, input) : Status{};
  }
  // The journal's result of submitted job `id`, when it holds one.
  Status take_submitted(std::int64_t id, std::span<const double> input, std::vector<double>& values,
                        bool& found);
  // `jobs` jobs were submitted, `from_journal` of them answered already.
  void submitted(std::int64_t jobs, std::int64_t from_journal);
  // `jobs` jobs that had not been answered were cancelled.
  void cancelled(std::int64_t jobs);
  // Every job given to the pool is answered.
  void batch_done();
  // The pool stopped after an error: the attempts still running end as
  // "interrupted" (the caller kills their workers).
  void stopped();
  // Ends the services: the summary (marked interrupted when the run did not
  // complete), the job log closed, the journal forced to disk when the run
  // did not complete, and closed.
  Status close(bool interrupted);

  // For the engine.
  void started(const JobKey& key, std::int32_t member, TaskId tid, std::int32_t attempt);
  bool ended(const JobKey& key, std::int32_t member, TaskId tid, std::int32_t attempt,
             JobOutcome outcome, std::span<const double> input, std::span<const double> values);
  void replaced(std::int32_t member, TaskId tid, const NameField& host);
  bool tick();
  // Milliseconds between ticks while jobs run (0: none): 100 for progress
  // on a terminal, 1000 for plain progress lines or a journal to force to
  // disk.
  std::int32_t tick_ms() const;
  const Status& problem() const { return problem_; }

  // A run that ends before the services are closed (exit, a termination
  // signal): the attempts running end as "interrupted", the journal is
  // forced to disk, the summary is written.
  void interrupted();
  // Ends an open progress line, before other text follows it.
  void end_line() { watch_.end_line(); }

  // The status page's address ("" when it has none) and the JSON of its
  // /api/status.
  const std::string& status_url() const { return server_.url(); }
  std::string status_json() const;
  // A lost member found without a job in hand.
  void lost(std::int32_t member, TaskId tid) { board_.lost(member, tid); }

 private:
  bool note(const Status& status);
  void end_running_attempts();

  bool open_ = false;
  AidsSettings settings_;
  Journal journal_;
  JobLog job_log_;
  RunWatch watch_;
  StatusBoard board_;
  StatusServer server_;
  bool told_of_kill_ = false;  // the missing lines of a killed run were told
  Status problem_;             // why the last call failed
  std::vector<RunningAttempt> running_;
};

}  // namespace communicate
