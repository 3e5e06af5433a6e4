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

}  // namespace platform
