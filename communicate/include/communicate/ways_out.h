// Ways out of a process: a stop, and for a master the end on a termination
// signal or a failed output that leaves no worker behind.
#pragma once

#include <cstdint>

#include "communicate/types.h"

namespace communicate {

// Stops the process: flushes and closes every channel and exits with `status`.
[[noreturn]] void stop(std::int32_t status);

// ---- Ways out of a master ----
// Standard output reaches the operating system before every blocking receive
// of the library (records::flush_before_wait), at every stop and exit, and
// when the sink's buffer is full.
//
// guard_master() makes the calling process, a master that starts worker
// tasks, end cleanly when it is told to or when its output fails. Call it
// first thing:
// - Closed standard descriptors are plugged with /dev/null, so that no file
//   takes their place; a closed standard output ends the process with
//   status 2 and a message on standard error.
// - SIGTERM, SIGINT and SIGHUP (those not ignored when it is called) are
//   taken at the next safe point: every wait for a message (the library then
//   waits in slices of kSignalSliceMs), the start of x_sp_c (no worker is
//   started after the signal), every stop, and end_if_signalled().
//   There standard output is flushed, every member of every registered group
//   is killed (pvm_kill, then SIGCONT, so that a stopped member takes the
//   signal), and the process ends by that signal (status
//   128+signal). A second signal ends the process at once. No signal handler
//   does more than note the signal.
// - A channel failure (a record that cannot be written, a fort.<n> that
//   cannot be created; records/channels.h) writes one message on standard
//   error naming the file, the channel and the reason, kills every member
//   of every registered group (stopped ones too), and exits with kErrorExit. SIGXFSZ is
//   ignored, so that a file size limit is such a failure (EFBIG).
void guard_master();
inline constexpr std::int32_t kSignalSliceMs = 100;

// Ends the process as above when a termination signal has come since
// guard_master(); returns at once otherwise.
void end_if_signalled();

// True when a termination signal has come since guard_master(): the
// question a wait outside the library asks before it blocks (a caller of
// platform::open_interruptible or read_interruptible, reading an input
// file), which then ends the process with end_if_signalled(). It only reads
// the flag the handler sets, so it may be asked with signals blocked.
bool termination_pending();

// `farewell`, when set, runs at that safe point once the workers are killed,
// just before the process ends by the signal (a master's last words on
// standard error, such as a run summary). It must not wait for messages.
void on_signal_end(void (*farewell)(int signal_number));

// `prelude`, when set, runs before the library writes a message on standard
// error (a stop after an error, a failed channel), so that a caller that
// keeps a line open there (a progress line on a terminal) can end it first.
// It must not wait for messages.
void on_message(void (*prelude)());

}  // namespace communicate
