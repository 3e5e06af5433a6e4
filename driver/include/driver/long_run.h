// What the master does for the people who watch a long run: the run
// directory, and around the job queue the progress line, the job log, the
// journal and the run summary that the options ask for (driver/options.h).
//
// The order in a run:
//   begin_run(options)       first in main: changes into the run directory
//                            (-C), reads the journal, creates the job log;
//                            each refused with a message on standard error
//                            and exit status 2 before anything is read, and
//                            so is a job log or journal that names an input
//                            file, fort.1, the file that standard output or
//                            error goes to, or the other one of the two.
//   resume_jobs(jobs)        once the population is loaded into r8_frm_p,
//                            before the workers start: the journal's results
//                            (driver/journal.h); returns how many jobs they
//                            answer.
//   watch_queue(exec, jobs, from_journal)
//                            once the workers run, before the job queue: the
//                            queue's hooks for the progress line, the job
//                            log, the journal and the summary. With none of
//                            them asked for no hook is set, and the queue
//                            runs as it always has.
//   queue_done()             when the queue has every result, before the stop
//                            notices: the last progress line.
//   end_run()                after the result list: the job log is closed and
//                            the summary written.
// A run that stops before end_run(), after an error or by SIGTERM, SIGINT
// or SIGHUP, still gets its summary, marked "interrupted", and its journal
// forced to disk.
#pragma once

#include <cstdint>

#include "communicate/communicate.h"
#include "driver/options.h"

namespace driver {

void begin_run(const Options& options);
std::int32_t resume_jobs(std::int32_t jobs);
void watch_queue(const communicate::NameField& exec, std::int32_t jobs, std::int32_t from_journal);
void queue_done();
void end_run();

}  // namespace driver
