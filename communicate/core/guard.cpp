// Ways out of a process: termination signals, failed output, closed standard
// descriptors, and the waits that honour them.
//
// Async-signal safety: the handler of SIGTERM, SIGINT and SIGHUP only notes
// the signal in a sig_atomic_t (or, for a second signal, puts the default
// action back and raises it again). Everything else, flushing the sink's
// buffer and killing the workers through libpvm3, happens in the main flow
// at the safe points (end_if_signalled), never inside the handler. libpvm3
// retries a receive interrupted by a signal, so a guarded master waits in
// slices and looks for a noted signal between them. The handlers are
// installed with SA_RESTART, so that no system call inside libpvm3 fails
// with EINTR.
#include <pvm3.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "communicate/communicate.h"
#include "core/guard.h"
#include "core/pvm_descriptors.h"
#include "core/route.h"
#include "core/state.h"
#include "core/tasks.h"
#include "platform/descriptors.h"
#include "platform/signals.h"
#include "records/channels.h"

namespace communicate {
namespace {

constexpr int kClosedOutputExit = 2;  // a process started with standard output closed
// How long a receive that failed waits for a termination signal sent with
// the end of its daemon (end_if_signalled_soon).
constexpr auto kDaemonEndGrace = std::chrono::seconds(2);

volatile std::sig_atomic_t pending_signal = 0;  // the first termination signal, 0 when none
bool guarded = false;                           // guard_master() was called
bool ending_by_signal = false;                  // end_if_signalled() is ending the process
void (*signal_farewell)(int) = nullptr;         // on_signal_end()
void (*message_prelude)() = nullptr;            // on_message()

// at_signal_end(): what a termination signal's end does last.
constexpr std::size_t kMostLastActions = 4;
std::array<void (*)(), kMostLastActions> last_actions{};
std::size_t last_action_count = 0;

// The takers of workers open now.
std::vector<EndAction*>& end_actions() {
  static std::vector<EndAction*> actions;
  return actions;
}

bool ending = false;  // end_open_services() has run

// At the end of the process: the services of a taker still open did not
// complete.
void end_open_services() {
  ending = true;
  // A copy: an action may close its taker, which leaves the list.
  const std::vector<EndAction*> actions = end_actions();
  for (EndAction* a : actions) {
    if (a->interrupted != nullptr) a->interrupted(a->context);
  }
}

extern "C" void note_termination_signal(int signal_number) {
  if (pending_signal != 0) {
    // A second signal: the process ends now, by that signal. The signal is
    // blocked while its handler runs, so it is delivered right after.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(signal_number, &action, nullptr);
    ::raise(signal_number);
    return;
  }
  pending_signal = signal_number;
}

// A write past the file size limit (ulimit -f) fails with EFBIG, and is
// reported as a channel failure, instead of ending the process by SIGXFSZ
// with its workers left running.
void ignore_file_size_signal() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &action, nullptr);
}

// Plugs closed standard descriptors; refuses to run without standard output.
void plug_standard_descriptors() {
  const platform::ClosedDescriptors closed = platform::plug_standard_descriptors();
  if (!closed.output) return;
  say("standard output is closed; refusing to run, as nothing printed there could reach it "
      "(start the program with standard output open, for example on /dev/null)");
  std::_Exit(kClosedOutputExit);
}

// Kills every member of every registered group but this task (kill_task:
// stopped members too), and the workers of every taker open; returns how
// many.
std::int32_t kill_every_member() {
  State& s = state();
  std::int32_t killed = 0;
  for (EndAction* a : end_actions()) {
    if (a->kill != nullptr) killed += a->kill(a->context);
  }
  if (s.ifst == 1) return killed;  // no group was ever registered
  const TaskId self = pvm_mytid();
  for (int k = s.p_info.first(); k <= s.p_info.last(); ++k) {
    const procinfo& group = s.p_info[k];
    if (group.status == 0) continue;
    for (std::int32_t i = 0; i < group.nproc; ++i) {
      const TaskId tid = group.tids[i];
      if (tid <= 0 || tid == self) continue;
      kill_task(tid);
      ++killed;
    }
  }
  return killed;
}

// A master's channel failure: one message, the workers killed, kErrorExit.
void master_channel_failed(const records::ChannelFailure& failure) {
  const std::int32_t killed = kill_every_member();
  std::string text = records::describe(failure) + "; the run is stopped";
  if (killed > 0) text += " and its " + std::to_string(killed) + " worker tasks killed";
  say(text);
  if (ending_by_signal) return;  // the signal's own end goes on
  records::close_all();
  if (failure.at_exit) std::_Exit(kErrorExit);
  std::exit(kErrorExit);
}

// A worker's channel failure: a record on channel 99, a message, kErrorExit.
void worker_channel_failed(const records::ChannelFailure& failure) {
  const std::string text = records::describe(failure);
  if (failure.channel != records::kDirErrors) {
    records::print(records::kDirErrors, "ERROR task output: ", std::string_view(text));
  }
  say(text + "; the task stops");
  records::close_all();
  if (failure.at_exit) std::_Exit(kErrorExit);
  std::exit(kErrorExit);
}

// Ends the process by `signal_number` after flushing and killing the workers.
[[noreturn]] void end_by_signal(int signal_number) {
  ending_by_signal = true;
  records::close_all();
  kill_every_member();
  end_open_services();
  // What the layers above registered to go last (a private virtual machine
  // goes with the run): no exit handler runs here.
  for (std::size_t k = 0; k < last_action_count; ++k) last_actions[k]();
  if (signal_farewell != nullptr) signal_farewell(signal_number);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigaction(signal_number, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal_number);
  std::_Exit(128 + signal_number);
}

// Notes SIGTERM, SIGINT and SIGHUP from now on (those not ignored); the
// dispositions they had go to `saved` when given.
void note_termination_signals(struct sigaction* saved) {
  for (std::size_t k = 0; k < platform::kTerminationSignals.size(); ++k) {
    const int signal_number = platform::kTerminationSignals[k];
    struct sigaction current {};
    ::sigaction(signal_number, nullptr, &current);
    if (saved != nullptr) saved[k] = current;
    if (current.sa_handler == SIG_IGN) continue;  // nohup, or a background job: leave it so
    struct sigaction action {};
    action.sa_handler = note_termination_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
  }
}

// A pool's channel failure in a process that is not a guarded master: the
// sink drops the channel and the pool reports the failure in its status.
void pool_channel_failed(const records::ChannelFailure&) {}

}  // namespace

PoolCallGuard::PoolCallGuard() : active_(!guarded) {
  if (!active_) return;
  note_termination_signals(saved_.data());
  records::on_channel_failure(pool_channel_failed);
  guarded = true;
}

PoolCallGuard::~PoolCallGuard() {
  if (!active_) return;
  // A signal noted after the last safe point is taken now.
  end_if_signalled();
  guarded = false;
  records::on_channel_failure(nullptr);
  for (std::size_t k = 0; k < platform::kTerminationSignals.size(); ++k) {
    ::sigaction(platform::kTerminationSignals[k], &saved_[k], nullptr);
  }
}

void guard_master() {
  plug_standard_descriptors();
  ignore_file_size_signal();
  records::on_channel_failure(master_channel_failed);
  note_termination_signals(nullptr);
  guarded = true;
}

void on_signal_end(void (*farewell)(int signal_number)) {
  signal_farewell = farewell;
}

void on_message(void (*prelude)()) {
  message_prelude = prelude;
}

void at_signal_end(void (*action)()) {
  for (std::size_t k = 0; k < last_action_count; ++k) {
    if (last_actions[k] == action) return;
  }
  if (last_action_count < kMostLastActions) last_actions[last_action_count++] = action;
}

void add_end_action(EndAction* action) {
  // The list first: it outlives the exit handler registered after it.
  std::vector<EndAction*>& actions = end_actions();
  static const bool at_exit = std::atexit(end_open_services) == 0;
  static_cast<void>(at_exit);
  actions.push_back(action);
}

bool process_ending() {
  return ending;
}

void remove_end_action(EndAction* action) {
  std::vector<EndAction*>& actions = end_actions();
  actions.erase(std::remove(actions.begin(), actions.end(), action), actions.end());
}

void say(const std::string& text) {
  if (message_prelude != nullptr) message_prelude();
  for (EndAction* a : end_actions()) {
    if (a->end_line != nullptr) a->end_line(a->context);
  }
  const std::string line = std::string(program_invocation_short_name) + ": " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void end_if_signalled() {
  const int signal_number = pending_signal;
  if (signal_number != 0) end_by_signal(signal_number);
}

bool termination_pending() {
  return pending_signal != 0;
}

void end_if_signalled_soon() {
  if (!guarded) return;
  end_if_signalled();
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + kDaemonEndGrace;
  while (Clock::now() < deadline) {
    // A signal cuts the pause short.
    const timespec pause{0, 10'000'000};
    ::nanosleep(&pause, nullptr);
    end_if_signalled();
  }
}

void guard_worker() {
  plug_standard_descriptors();
  ignore_file_size_signal();
  accept_links_as_worker();
  records::on_channel_failure(worker_channel_failed);
}

namespace {

// wait_for_message without the look at libpvm3's descriptors.
int receive_in_slices(TaskId from, std::int32_t msgtype, std::int32_t timeout_ms) {
  records::flush_before_wait();
  end_if_signalled();
  if (!guarded) {
    if (timeout_ms <= 0) return pvm_recv(from, msgtype);
    timeval wait{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    return pvm_trecv(from, msgtype, &wait);
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::int32_t slice_ms = kSignalSliceMs;
    if (timeout_ms > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return 0;
      if (left < slice_ms) slice_ms = static_cast<std::int32_t>(left);
    }
    timeval slice{0, slice_ms * 1000};
    const int bufid = pvm_trecv(from, msgtype, &slice);
    if (bufid != 0) return bufid;
    end_if_signalled();
  }
}

}  // namespace

int wait_for_message(TaskId from, std::int32_t msgtype, std::int32_t timeout_ms) {
  const int bufid = receive_in_slices(from, msgtype, timeout_ms);
  // A direct route that another task opened to this one comes with its
  // message: no child process may keep it (vm/private_vm.h).
  if (bufid > 0) protect_pvm_descriptors();
  return bufid;
}

}  // namespace communicate
