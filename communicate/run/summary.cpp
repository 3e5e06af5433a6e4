// The summary of a pool's run (run/watch.h).
#include <algorithm>

#include "run/clock.h"
#include "run/watch.h"
#include "run/watch_data.h"

namespace communicate {

void RunWatch::write_summary(bool interrupted) {
  Data& w = *d_;
  // Before the first batch there is no start time to measure from, so nothing is written.
  if (w.batches == 0) return;
  // The open progress line is ended first so that the summary starts on a row of its own.
  end_line();
  // Wall time runs from the first batch's begin to the last batch's end, or to now while a batch
  // is unfinished: a first begin at 10.0 and an end at 42.5 give 32.5 s.
  const double wall = (w.finished ? w.end_mono : monotonic_seconds()) - w.first_begin_mono;
  ErrText out;
  out.add("%s: run summary%s\n", program_name(), interrupted ? " (interrupted)" : "");
  out.add("  wall time   %.3f s (%s)\n", wall, Clock(wall).text);
  if (w.evaluations > 1) out.add("  evaluations %d\n", w.evaluations);
  // Journal answers count as done, so 90 done and 10 from the journal of 100 jobs prints "100 of
  // 100".
  out.add("  jobs        %lld of %lld done",
          static_cast<long long>(w.all_done + w.all_from_journal),
          static_cast<long long>(w.all_jobs));
  if (w.all_from_journal > 0) {
    out.add(" (%lld from the journal)", static_cast<long long>(w.all_from_journal));
  }
  if (w.failed > 0) out.add(", %lld failed", static_cast<long long>(w.failed));
  out.add("\n  attempts    %lld\n", static_cast<long long>(w.attempts));
  out.add("  losses      %lld lost, %lld timed out, %lld late\n", static_cast<long long>(w.lost),
          static_cast<long long>(w.timed_out), static_cast<long long>(w.late));
  if (w.interrupted > 0) {
    out.add("  interrupted %lld attempts running when the run stopped\n",
            static_cast<long long>(w.interrupted));
  }
  // The column is as wide as the longest trimmed host name, and at least 4 so that it fits the
  // "host" heading.
  int width = 4;
  for (const HostWatch& host : w.hosts) {
    width = std::max(width, static_cast<int>(host.name.trimmed_length()));
  }
  out.add("  %-*s  workers  jobs done  mean job s  longest job s\n", width, "host");
  for (const HostWatch& host : w.hosts) {
    if (host.workers == 0) continue;
    const std::string_view name = host.name.trimmed();
    // The name is a string_view, so its size bounds the printed characters rather than a
    // terminator.
    out.add("  %-*.*s  %7d  %9d", width, static_cast<int>(name.size()), name.data(), host.workers,
            host.done);
    // No job done there: no job time to tell (0.000 would be a time).
    if (host.done > 0) {
      // The mean is the busy share over the jobs done: 12.0 s over 4 jobs gives 3.000.
      out.add("  %10.3f  %13.3f\n", host.busy / host.done, host.longest);
    } else {
      out.add("  %10s  %13s\n", "-", "-");
    }
  }
  out.write();
}

}  // namespace communicate
