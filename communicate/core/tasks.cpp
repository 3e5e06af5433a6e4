// The own task's dealings with its daemon that every side of the library
// stands on: its sends confirmed before it ends (flush_sends and the
// deferred confirm_sends), PVM's own error messages kept quiet, and other
// tasks killed (end_task, kill_task, kill_tasks, kill_group) with the stop
// that kills a group first (stop_killing_group). What they do is said in
// core/tasks.h and communicate/vm.h.
#include <pvm3.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "communicate/communicate.h"
#include "communicate/vm.h"
#include "core/state.h"
#include "core/tasks.h"
#include "records/channels.h"

namespace communicate {

void quiet_pvm_errors() {
  pvm_setopt(PvmAutoErr, 0);
}

void flush_sends() {
  State& s = state();
  s.info = pvm_pstat(pvm_mytid());
}

namespace {
bool sends_to_confirm = false;  // a flush_sends() is owed before the process ends
}  // namespace

void flush_sends_before_exit() {
  static const bool at_exit = std::atexit(confirm_sends) == 0;
  if (!at_exit) return flush_sends();
  sends_to_confirm = true;
}

void confirm_sends() {
  if (!sends_to_confirm) return;
  sends_to_confirm = false;
  flush_sends();
}

void forget_sends() {
  sends_to_confirm = false;
}

std::int32_t end_task(TaskId tid) {
  State& s = state();
  s.info = pvm_sendsig(tid, SIGKILL);
  return s.info;
}

std::int32_t kill_task(TaskId tid) {
  State& s = state();
  const std::int32_t status = pvm_kill(tid);
  // A stopped task takes the SIGTERM only once it is continued. The
  // request's own failure changes nothing: a task that has ended already
  // has nothing to continue.
  pvm_sendsig(tid, SIGCONT);
  s.info = status;
  return status;
}

void kill_tasks(std::span<const TaskId> tids) {
  // The records that explain the stop are out before the kills, each a
  // round trip to a daemon that may be slow or stuck.
  records::flush_all();
  for (const TaskId tid : tids) {
    if (tid > 0) kill_task(tid);  // not an error code in the place of a task that never started
  }
}

void kill_group(const procinfo& group) {
  kill_tasks({group.tids.data(), static_cast<std::size_t>(group.nproc)});
}

void stop_killing_group(const procinfo& group) {
  kill_group(group);
  stop(kErrorExit);
}

}  // namespace communicate
