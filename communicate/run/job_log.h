// Internal: the job log of a pool (PoolSettings::job_log): one
// tab-separated line per attempt of a job, handed to the operating system
// (write(2)) as the attempt ends.
//
// The file is created or rewritten with its header line when the pool is
// prepared; a pool whose journal holds results (a run that resumes)
// appends to the job log of the run it resumes instead (a file that begins
// with the header line), after cutting off a last line without its line
// end, so that the log holds the attempts of every part of the run.
// Columns: Seq (the job number in its evaluation, from 1, or the id of a
// job submitted on its own), Member (the worker's member
// index), Tid (its PVM task id, decimal, as in the name of its task output
// file), Host, Starttime (Unix seconds with milliseconds, when the job went
// out), JobRuntime (seconds with milliseconds, until the attempt ended),
// Attempt (the job's attempts in its evaluation, counted from 1 over every
// part of the run), Outcome (done, lost, late, timeout, interrupted: the
// run stopped while the attempt ran, failed: the last loss of a job that
// comes back failed, cancelled: the job was cancelled while it ran), Eval
// (the pool's evaluation, from 1; 0 for a submitted job), Run (the part of
// the run: 1, and one more for each resumed part).
//
// A continued job log is read first: the attempts of each job so far (the
// resumed part counts on from them), the parts so far, and the evaluations
// in which the earlier part wrote lines, and "interrupted" ones.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "communicate/communicate.h"
#include "communicate/status.h"
#include "platform/files.h"
#include "run/watch.h"

namespace communicate {

// The header line of a job log, with its line end.
inline constexpr std::string_view kJobLogHeader =
    "Seq\tMember\tTid\tHost\tStarttime\tJobRuntime\tAttempt\tOutcome\tEval\tRun\n";

class JobLog {
 public:
  // Creates the job log `path` with its header line, or with `resume` opens
  // an existing job log for appending.
  Status open(std::string_view path, bool resume);

  // Whether a continued job log holds lines of `evaluation` from the earlier
  // parts, and whether some of them are "interrupted".
  bool had(std::int32_t evaluation) const { return evaluations_.contains(evaluation); }
  bool had_interrupted(std::int32_t evaluation) const { return interrupted_.contains(evaluation); }
  // Whether the job log continues an earlier part of the run.
  bool continued() const { return run_ > 1; }
  bool is_open() const { return fd_.valid(); }
  const std::string& path() const { return path_; }

  // Writes the line of one attempt of job `job` of `evaluation`; `attempt`
  // counts this part's attempts, the line counts on from the earlier parts'.
  Status attempt(std::int32_t evaluation, std::int64_t job, std::int32_t member, TaskId tid,
                 std::int32_t attempt, JobOutcome outcome, const AttemptRecord& record);

  // Closes the job log.
  Status close();

 private:
  bool open_for_appending(Status& status);
  void take_past_line(const std::string& line, std::int32_t& runs);
  Status failed(std::string_view what, int error) const;

  platform::FileHandle fd_;
  std::string path_;
  std::int32_t run_ = 1;  // the part of the run this one is
  // From the earlier parts: attempts per (evaluation, job), and the
  // evaluations they wrote lines of, "interrupted" ones among them.
  std::map<std::pair<std::int32_t, std::int64_t>, std::int32_t> attempts_;
  std::set<std::int32_t> evaluations_;
  std::set<std::int32_t> interrupted_;
};

}  // namespace communicate
