// Internal to the communicate library: the waits for a message and the ways
// out of a process (guard.cpp; the public side is guard_master() and
// end_if_signalled() in ways_out.h).
//
// wait_for_message is the one place where the library blocks for a message:
// standard output is flushed first, a pending termination signal of a
// guarded master is taken, and a guarded master waits in slices of
// kSignalSliceMs so that a signal that comes while it waits is taken within
// one slice. guard_worker is the worker's counterpart of guard_master, called
// first thing by myinit.
#pragma once

#include <signal.h>

#include <array>
#include <cstdint>
#include <string>

#include "communicate/communicate.h"
#include "platform/signals.h"

namespace communicate {

// pvm_recv(from, msgtype) under the current match function, or with
// timeout_ms > 0 pvm_trecv with that time-out (0 when nothing came).
int wait_for_message(TaskId from, std::int32_t msgtype, std::int32_t timeout_ms);

// A receive failed, its daemon gone. A cancel (scancel), a halt or the
// keeper of a private virtual machine sends the master a termination
// signal with the end of its daemon, and the daemon may end first: in a
// guarded process a termination signal that is pending, or that comes
// within a short grace (2 s), ends the process here by that signal, as at
// any safe point, instead of the failure being reported. Returns when none
// came, at once in a process that is not guarded.
void end_if_signalled_soon();

// Plugs closed standard descriptors (a closed standard output stops the task
// with status 2) and makes a channel failure stop the task with kErrorExit
// after an "ERROR task output: ..." record on channel 99.
void guard_worker();

// Writes "<program>: <text>" and a line end on standard error, after the
// caller's prelude (on_message()) and the end of every open progress line.
void say(const std::string& text);

// What one taker of workers (a pool) does when the process leaves by one of
// its ways out. The actions are registered while it is open; each may be
// left empty.
struct EndAction {
  void* context = nullptr;
  // Kills its workers and says how many (a termination signal, a failed
  // output of a guarded master).
  std::int32_t (*kill)(void* context) = nullptr;
  // Ends its services as "interrupted" (a termination signal, an exit while
  // it is open).
  void (*interrupted)(void* context) = nullptr;
  // Ends a line it keeps open on standard error, before a message.
  void (*end_line)(void* context) = nullptr;
};
void add_end_action(EndAction* action);
// Registers `action` to run last when a termination signal ends the
// process, after the takers' end actions (the private virtual machine's
// halt): the ways out call nothing of the layers above them otherwise. An
// action registered twice runs once; room for a few.
void at_signal_end(void (*action)());
void remove_end_action(EndAction* action);
// True once the process ends (exit, a termination signal) with takers
// open: their end actions have run, and the library's own state may be
// gone (a pool destroyed after that does nothing more).
bool process_ending();

// For the length of a pool call in a process that did not call
// guard_master(): SIGTERM, SIGINT and SIGHUP are taken at the library's
// safe points (ending the process there, its workers killed), and a
// channel failure is dropped for the pool to report (records::
// first_failure); the process's own dispositions are put back after, and a
// signal noted by then is taken first. In a guarded master it does nothing.
class PoolCallGuard {
 public:
  PoolCallGuard();
  ~PoolCallGuard();
  PoolCallGuard(const PoolCallGuard&) = delete;
  PoolCallGuard& operator=(const PoolCallGuard&) = delete;

 private:
  bool active_;
  std::array<struct sigaction, platform::kTerminationSignals.size()> saved_{};
};

}  // namespace communicate
