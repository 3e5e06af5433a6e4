// The master's ways out, one per exit status: refuse_run() (status 2) for
// what is refused before any worker runs (the command line, the input, a
// file the options ask for, a journal that does not belong to the input),
// stop_run() (status 1) for a stop after that (an error of the computation
// or of its files, a pool whose evaluation stopped). Every message reads
// "master: <text>" on standard error, after everything printed so far; a
// termination signal noted by then ends the run by that signal instead.
#pragma once

#include <string_view>

#include "communicate/pool.h"

namespace driver {

inline constexpr int kStoppedExit = 1;  // stopped after an error of the computation or its files
inline constexpr int kRefusedExit = 2;  // refused before any worker runs

// Writes "master: <text>" to standard error and exits with status 2.
[[noreturn]] void refuse_run(std::string_view text);

// Writes "master: <text>" to standard error and exits with status 1; with
// no text, after an ERROR record that says it (the library's stop, which
// says where the record is).
[[noreturn]] void stop_run(std::string_view text);

// Ends the run after a pool call that failed with `status`: the job
// queue's ERROR record is on standard output (the pool writes it there),
// other errors are said in the status's words.
[[noreturn]] void stop_evaluation(const communicate::Status& status);

// Writes "master: <text>" to standard error, as a warning.
void warn(std::string_view text);

}  // namespace driver
