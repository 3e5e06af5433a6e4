// The job log (--joblog FILE): one tab-separated line per attempt of a job,
// handed to the operating system (write(2)) as the attempt ends.
//
// The file is created or rewritten with its header line when the run
// begins; a run that resumes from a journal appends to a job log of the
// run it resumes instead (a file that begins with the header line), after
// cutting off a last line without its line end, so that the log holds the
// attempts of every part of the run. Columns, named after GNU parallel's job log where they mean the
// same: Seq (the job number, from 1), Member (the worker's member index),
// Tid (its PVM task id, decimal, as in the name of its task output file),
// Host, Starttime (Unix seconds with milliseconds, when the job went out),
// JobRuntime (seconds with milliseconds, until the attempt ended), Attempt
// (the job's attempts counted from 1), Outcome (done, lost, late, timeout).
//
// A job log that cannot be created refuses the run (exit status 2, nothing
// started); a line that cannot be written stops it (exit status 1, the
// workers killed), each with a message on standard error naming the file
// and the reason.
#pragma once

#include <cstdint>
#include <string_view>

#include "communicate/communicate.h"
#include "driver/run_watch.h"

namespace driver {

// The header line of a job log, with its line end.
inline constexpr std::string_view kJobLogHeader =
    "Seq\tMember\tTid\tHost\tStarttime\tJobRuntime\tAttempt\tOutcome\n";

// The word of an outcome in the job log.
std::string_view outcome_word(JobOutcome outcome);

// Creates the job log `path` with its header line, or with `resume` opens
// an existing job log for appending.
void open_job_log(const char* path, bool resume);

// Writes the line of one attempt.
void log_attempt(std::int32_t job, std::int32_t member, TaskId tid, std::int32_t attempt,
                 JobOutcome outcome, const AttemptRecord& record);

// Closes the job log.
void close_job_log();

}  // namespace driver
