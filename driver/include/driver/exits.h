// Stops of the master for what goes wrong around the computation rather than
// in it: a file that the options asked for cannot be read, created or
// written, a journal that does not belong to the input, a pool of workers
// that could not start or whose evaluation stopped.
//
// refuse_run() is for the time before any worker runs: a message on
// standard error and exit status 2. stop_run() is for the time after, when
// the pool has killed its workers: the message and exit status 1.
// stop_evaluation() ends the run after the pool's evaluation stopped:
// after the queue's ERROR record, which the pool wrote on standard output,
// the stop's message, or else the pool's message, and exit status 1. Every message reads "master:
// <text>".
#pragma once

#include <string_view>

#include "communicate/pool.h"

namespace driver {

// Writes "master: <text>" to standard error and exits with status 2.
[[noreturn]] void refuse_run(std::string_view text);

// Writes "master: <text>" to standard error and exits with status 1.
[[noreturn]] void stop_run(std::string_view text);

// Ends the run after a pool call that failed with `status`.
[[noreturn]] void stop_evaluation(const communicate::Status& status);

// Writes "master: <text>" to standard error, as a warning.
void warn(std::string_view text);

}  // namespace driver
