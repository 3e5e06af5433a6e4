// The summary of a pool's run (internal/run_watch.h).
#include <algorithm>

#include "internal/run_clock.h"
#include "internal/run_watch.h"
#include "internal/run_watch_data.h"

namespace communicate {

void write_summary(bool interrupted) {
  RunWatch& w = watch();
  // Nothing is written until a batch has begun.
  if (w.evaluations == 0) return;
  end_progress_line();
  // A batch still running is measured up to now: first begin at 100.0 and now 163.7 give 63.7 s,
  // shown as 0:01:04.
  const double wall = (w.finished ? w.end_mono : monotonic_seconds()) - w.first_begin_mono;
  ErrText out;
  out.add("%s: run summary%s\n", program_name(), interrupted ? " (interrupted)" : "");
  out.add("  wall time   %.3f s (%s)\n", wall, Clock(wall).text);
  if (w.evaluations > 1) out.add("  evaluations %d\n", w.evaluations);
  // Jobs answered from the journal count as done alongside those the workers answered.
  out.add("  jobs        %d of %d done", w.all_done + w.all_from_journal, w.all_jobs);
  if (w.all_from_journal > 0) out.add(" (%d from the journal)", w.all_from_journal);
  out.add("\n  attempts    %d\n", w.attempts);
  out.add("  losses      %d lost, %d timed out, %d late\n", w.lost, w.timed_out, w.late);
  if (w.interrupted > 0)
    out.add("  interrupted %d attempts running when the run stopped\n", w.interrupted);
  // The host column is at least as wide as its heading "host", and hosts without workers still
  // widen it.
  int width = 4;
  for (std::int32_t h = 1; h <= w.nhosts; ++h) {
    width = std::max(width, static_cast<int>(w.hosts[h].name.trimmed_length()));
  }
  out.add("  %-*s  workers  jobs done  mean job s  longest job s\n", width, "host");
  for (std::int32_t h = 1; h <= w.nhosts; ++h) {
    const HostWatch& host = w.hosts[h];
    if (host.workers == 0) continue;
    const std::string_view name = host.name.trimmed();
    // The precision prints exactly the trimmed name's characters, so the view needs no terminating
    // nul.
    out.add("  %-*.*s  %7d  %9d", width, static_cast<int>(name.size()), name.data(), host.workers,
            host.done);
    // No job done there: no job time to tell (0.000 would be a time).
    if (host.done > 0) {
      // Mean job time is busy over done: 3 jobs taking 12.6 s print 4.200.
      out.add("  %10.3f  %13.3f\n", host.busy / host.done, host.longest);
    } else {
      out.add("  %10s  %13s\n", "-", "-");
    }
  }
  // The whole summary goes out in one write, so it stays in one piece on standard error.
  out.write();
}

}  // namespace communicate
