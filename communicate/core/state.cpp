#include <cstdio>
#include <cstdlib>
#include <string>

#include "communicate/communicate.h"
#include "core/guard.h"
#include "core/receive.h"
#include "core/state.h"
#include "core/tasks.h"
#include "core/worker_notes.h"
#include "records/channels.h"

namespace communicate {

constinit State the_state;

ValueBuffer& r8_frm_p() {
  return state().r8_frm_p;
}
ValueBuffer& r8_frm_c() {
  return state().r8_frm_c;
}
std::int32_t& snd_c() {
  return state().snd_c;
}
std::int32_t& rcv_c() {
  return state().rcv_c;
}
std::int32_t& snd_p() {
  return state().snd_p;
}
std::int32_t& rcv_p() {
  return state().rcv_p;
}
std::int32_t who() {
  return state().who;
}
std::int32_t last_info() {
  return state().info;
}
TaskId get_mptid() {
  return state().mptid;
}
QueueHooks& queue_hooks() {
  return state().queue_hooks;
}
QueuePolicy& queue_policy() {
  return state().queue_policy;
}

// Every channel is flushed and closed here, records::close_all(), so the
// record that explains a stop is out before the process ends. A termination
// signal that came before the stop of a guarded master ends it instead.
void stop(std::int32_t status) {
  end_if_signalled();
  // Out before the round trip to the daemon below, which may be stuck.
  records::flush_all();
  confirm_sends();
  // The records first, so that the message below comes after them.
  records::close_all();
  // A worker program that no host found was said in full already.
  if (status != 0 && status != kUsageExit) {
    // The record itself went to an output channel; say on standard error
    // that the process ended in failure and where to look.
    say("stopped after an error (exit status " + std::to_string(status) +
        "); the ERROR record is on standard output, in fort.1 or in the task output file");
    // A master that lost workers: a worker that could not write its task
    // output file left its record where it started. (With replacements the
    // run usually ends on a job lost three times before every task is.)
    const std::int32_t lost = watched_tasks_lost();
    if (state().mptid == 0 && lost > 0) {
      const std::int32_t watched = watched_tasks();
      const std::string who =
          lost == watched
              ? "every worker task was lost"
              : std::to_string(lost) + " of " + std::to_string(watched) + " worker tasks were lost";
      say(who +
          "; a worker's own records are in its task output file or, when it could not "
          "write there, in fort.99 in its working directory on its host");
      // Why, when the workers could say it (a variable not exported).
      say_worker_notes();
    }
  }
  std::exit(status);
}

}  // namespace communicate
