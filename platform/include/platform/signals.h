// The signals that end a run, and holding them back over a short stretch.
#pragma once

#include <signal.h>

#include <array>

namespace platform {

// SIGTERM, SIGINT and SIGHUP: a cancel, Ctrl-C, a terminal that went away.
inline constexpr std::array<int, 3> kTerminationSignals = {SIGTERM, SIGINT, SIGHUP};

// Holds the termination signals back while it lives; one that comes
// meanwhile is taken when it ends.
class HeldTerminationSignals {
 public:
  HeldTerminationSignals() {
    sigset_t held;
    sigemptyset(&held);
    for (const int signal_number : kTerminationSignals) sigaddset(&held, signal_number);
    ::sigprocmask(SIG_BLOCK, &held, &previous_);
  }
  ~HeldTerminationSignals() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  HeldTerminationSignals(const HeldTerminationSignals&) = delete;
  HeldTerminationSignals& operator=(const HeldTerminationSignals&) = delete;

 private:
  sigset_t previous_{};
};

// The first termination signal that is pending while blocked: one that the
// caller holds back over a call of the library (a Python program holds
// Ctrl-C until the call returns, to raise KeyboardInterrupt); 0 when none.
// Inside a HeldTerminationSignals it sees the library's own hold too.
inline int held_termination_signal() {
  sigset_t pending;
  sigemptyset(&pending);
  if (::sigpending(&pending) != 0) return 0;
  for (const int signal_number : kTerminationSignals) {
    if (sigismember(&pending, signal_number) == 1) return signal_number;
  }
  return 0;
}

}  // namespace platform
