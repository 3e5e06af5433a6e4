// Stops of the master for what goes wrong around the computation rather than
// in it: a file that the options asked for cannot be read, created or
// written, a journal that does not belong to the input.
//
// refuse_run() is for the time before any worker runs: a message on
// standard error and exit status 2. stop_run() is for the time after: the
// message, every worker of the group killed, exit status 1. Both messages
// read "master: <text>".
#pragma once

#include <string>
#include <string_view>

namespace driver {

// "<what> <path>: <the system's text for errno `error`>".
std::string file_problem(std::string_view what, std::string_view path, int error);

// Writes "master: <text>" to standard error and exits with status 2.
[[noreturn]] void refuse_run(std::string_view text);

// Writes "master: <text>" to standard error, kills the workers and exits
// with status 1.
[[noreturn]] void stop_run(std::string_view text);

// Writes "master: <text>" to standard error, as a warning.
void warn(std::string_view text);

// When the run stops for a file: before the workers run (refuse_run) or after
// (stop_run).
enum class Stage { before_workers, with_workers };

// Writes all of `text` to `fd`, or stops the run with "cannot write the
// <what> <path>: <reason>" at `stage`.
void write_or_stop(int fd, std::string_view text, std::string_view what, std::string_view path,
                   Stage stage);

}  // namespace driver
