// What the master does for the people who watch a long run: the run
// directory, and around the job queue the progress line, the job log, the
// journal and the run summary that the options ask for.
//
// begin_run() comes first in main: it changes into the run directory of -C
// (refused with a message on standard error and exit status 2 when that
// fails). end_run() comes after the result list.
#pragma once

#include "driver/options.h"

namespace driver {

// Changes into the run directory of the options.
void begin_run(const Options& options);

// Ends what begin_run started.
void end_run();

}  // namespace driver
