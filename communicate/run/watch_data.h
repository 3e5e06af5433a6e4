// Internal: what the run watch keeps (run_watch.cpp), for its progress line
// (progress_line.cpp) and its summary (run_summary.cpp).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "core/flat_map.h"
#include "platform/files.h"
#include "run/watch.h"

namespace communicate {

// One member of the pool: its current task and the attempt it runs.
// A job a member runs: which one, and which attempt of it.
struct WatchedJob {
  std::int32_t evaluation = 0;
  std::int64_t job = 0;  // 0: ended
  std::int32_t attempt = 0;
};

struct MemberWatch {
  TaskId tid = 0;
  std::int32_t host = -1;        // index of its host in RunWatch::Data::hosts, -1 unknown
  std::vector<WatchedJob> jobs;  // the jobs it runs (several: one chunk), in the order sent
  std::size_t first = 0;         // those before it have ended
  double start_mono = 0.0;       // when they went out
  double start_unix = 0.0;
};

// One host that ran workers: its name and what its workers did.
struct HostWatch {
  NameField name;
  TaskId dtid = 0;           // its pvmd's task id
  std::int32_t workers = 0;  // tasks that ran there
  std::int32_t done = 0;     // jobs done there
  double busy = 0.0;         // seconds of the jobs done there
  double longest = 0.0;      // the longest of them
};

struct RunWatch::Data {
  bool open = false;
  bool finished = true;  // the last batch that began is done
  ProgressMode progress = ProgressMode::none;
  std::vector<VmHost> known;  // the virtual machine's hosts as the spawn read them
  // The batch under way (or the last one).
  std::int32_t evaluation = 0;
  std::int64_t jobs = 0;          // its jobs
  std::int64_t from_journal = 0;  // answered before they went out
  std::int64_t done = 0;          // answered by the workers
  double begin_mono = 0.0;
  double end_mono = 0.0;
  // Every batch.
  double first_begin_mono = 0.0;
  std::int32_t batches = 0;      // begun so far (0: none yet)
  std::int32_t evaluations = 0;  // of them evaluations
  std::int64_t all_jobs = 0;
  std::int64_t all_from_journal = 0;
  std::int64_t all_done = 0;
  std::int64_t attempts = 0;
  std::int64_t lost = 0;
  std::int64_t timed_out = 0;
  std::int64_t late = 0;
  std::int64_t failed = 0;
  std::int64_t interrupted = 0;
  double done_time = 0.0;  // seconds of the jobs done
  std::vector<MemberWatch> members;
  std::vector<HostWatch> hosts;
  FlatMap<TaskId, std::int32_t> host_of_daemon;  // pvmd task id -> index in hosts
  std::vector<char> host_counted;                // for the progress line's count
  // Progress output.
  double drawn_mono = -1.0;     // when the progress was last written
  std::int64_t drawn_done = 0;  // jobs done then (a plain line needs one more)
  bool line_open = false;       // a terminal line without its line end
};

// Text collected for standard error, written in one write(2).
struct ErrText {
  char text[4096];
  std::size_t size = 0;
  void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (size >= sizeof text) return;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text + size, sizeof text - size, format, args);
    va_end(args);
    if (n > 0) size = std::min(sizeof text - 1, size + static_cast<std::size_t>(n));
  }
  // Standard error is for people: a failed write there loses no result.
  void write() const {
    static_cast<void>(platform::write_all(STDERR_FILENO, std::string_view(text, size)));
  }
};

// The name the progress and the summary begin with: the program's.
inline const char* program_name() {
  return program_invocation_short_name;
}

// Hours, minutes and seconds of `seconds`, as H:MM:SS.
struct Clock {
  char text[32];
  explicit Clock(double seconds) {
    const long s = seconds > 0 ? static_cast<long>(seconds + 0.5) : 0;
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  }
};

}  // namespace communicate
