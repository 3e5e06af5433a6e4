// What the master sets up around its population's evaluation: the run
// directory, the pool of workers with the run aids that the options ask
// for (the progress line, the job log, the journal and the run summary:
// communicate/pool.h), and the checks that can refuse a run before it
// prints anything.
//
// The order in a run:
//   begin_run(options)       first in main: changes into the run directory
//                            (-C), and prepares the pool: reads the
//                            journal and creates the job log. Each is
//                            refused with a message on standard error and
//                            exit status 2 before anything is read, and so
//                            is a job log or journal that names an input
//                            file, fort.1, the file that standard output or
//                            error goes to, or the other one of the two.
//   check_journal(d)         once the population is assembled, before
//                            anything is printed: a journal of other input
//                            refuses the run (exit status 2, nothing on
//                            standard output).
//   connect_vm()             then the virtual machine (a private one
//                            started for --vm and --hostfile, the worker
//                            program, the exports), refused the same way.
// A run that stops before its pool closes, after an error or by SIGTERM,
// SIGINT or SIGHUP, still gets its summary, marked "interrupted", and its
// journal forced to disk: the pool sees to that.
#pragma once

#include "communicate/pool.h"
#include "driver/options.h"
#include "driver/population.h"

namespace driver {

// The run's pool of workers.
communicate::Pool& run_pool();

void begin_run(const Options& options);
void check_journal(const DriverState& d);
void connect_vm();

}  // namespace driver
