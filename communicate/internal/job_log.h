// Internal: the job log of a pool (PoolSettings::job_log): one
// tab-separated line per attempt of a job, handed to the operating system
// (write(2)) as the attempt ends.
//
// The file is created or rewritten with its header line when the pool is
// prepared; a pool whose journal holds results (a run that resumes)
// appends to the job log of the run it resumes instead (a file that begins
// with the header line), after cutting off a last line without its line
// end, so that the log holds the attempts of every part of the run.
// Columns, named after GNU parallel's job log where they mean the same: Seq
// (the job number in its evaluation, from 1), Member (the worker's member
// index), Tid (its PVM task id, decimal, as in the name of its task output
// file), Host, Starttime (Unix seconds with milliseconds, when the job went
// out), JobRuntime (seconds with milliseconds, until the attempt ended),
// Attempt (the job's attempts in its evaluation, counted from 1), Outcome
// (done, lost, late, timeout), Eval (the pool's evaluation, from 1).
#pragma once

#include <cstdint>
#include <string_view>

#include "communicate/communicate.h"
#include "communicate/pool.h"
#include "internal/run_watch.h"

namespace communicate {

// The header line of a job log, with its line end.
inline constexpr std::string_view kJobLogHeader =
    "Seq\tMember\tTid\tHost\tStarttime\tJobRuntime\tAttempt\tOutcome\tEval\n";

// The word of an outcome in the job log.
std::string_view outcome_word(JobOutcome outcome);

// Creates the job log `path` with its header line, or with `resume` opens
// an existing job log for appending.
PoolStatus job_log_open(std::string_view path, bool resume);

// Writes the line of one attempt of job `job` of `evaluation`.
PoolStatus job_log_attempt(std::int32_t evaluation, std::int32_t job, std::int32_t member,
                           TaskId tid, std::int32_t attempt, JobOutcome outcome,
                           const AttemptRecord& record);

// Closes the job log.
PoolStatus job_log_close();

}  // namespace communicate
