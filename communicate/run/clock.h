// Internal: clock readings of the run aids, in seconds.
#pragma once

#include <time.h>

namespace communicate {

inline double seconds_of(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Seconds on a clock that never jumps, for durations.
inline double monotonic_seconds() {
  return seconds_of(CLOCK_MONOTONIC);
}
// Unix seconds, for the job log's start times.
inline double unix_seconds() {
  return seconds_of(CLOCK_REALTIME);
}

}  // namespace communicate
