// The progress line and the run summary of a pool (internal/run_watch.h).
#include "internal/run_watch.h"

#include <errno.h>
#include <poll.h>
#include <pvm3.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "internal/receive.h"
#include "internal/run_clock.h"
#include "platform/files.h"
#include "internal/state.h"

namespace communicate {
namespace {

// One member of the group: its current task and the attempt it runs.
struct MemberWatch {
  TaskId tid = 0;
  std::int32_t host = 0;    // entry of its host in RunWatch::hosts, 0 unknown
  std::int32_t job = 0;     // the job it runs, 0 none
  std::int32_t attempt = 0; // which attempt of it
  double start_mono = 0.0;  // when that job went out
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

struct RunWatch {
  bool open = false;
  bool begun = false;     // an evaluation began
  bool finished = false;  // the last evaluation that began is done
  ProgressMode progress = ProgressMode::none;
  const procinfo* group = nullptr;
  // The evaluation under way (or the last one).
  std::int32_t evaluation = 0;
  std::int32_t jobs = 0;          // its jobs
  std::int32_t from_journal = 0;  // answered before its queue began
  std::int32_t done = 0;          // answered by its queue
  double begin_mono = 0.0;
  double end_mono = 0.0;
  // Every evaluation.
  double first_begin_mono = 0.0;
  std::int32_t evaluations = 0;
  std::int32_t all_jobs = 0;
  std::int32_t all_from_journal = 0;
  std::int32_t all_done = 0;
  std::int32_t attempts = 0;
  std::int32_t lost = 0;
  std::int32_t timed_out = 0;
  std::int32_t late = 0;
  std::int32_t interrupted = 0;
  double done_time = 0.0;  // seconds of the jobs done
  Positions<MemberWatch, kMaxTids, 0> members;
  Positions<HostWatch, kMaxHosts, 1> hosts;
  std::int32_t nhosts = 0;
  // Progress output.
  double drawn_mono = -1.0;     // when the progress was last written
  std::int32_t drawn_done = 0;  // jobs done then (a plain line needs one more)
  bool line_open = false;       // a terminal line without its line end
};

RunWatch& watch() {
  static RunWatch w;
  return w;
}

constexpr double kTerminalInterval = 0.1;  // seconds between redraws on a terminal
constexpr double kLinesInterval = 1.0;     // seconds between plain progress lines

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
const char* program_name() { return program_invocation_short_name; }

// The entry of the host `name` with daemon `dtid`, added when it is new;
// 0 when the table is full.
std::int32_t host_entry(RunWatch& w, const NameField& name, TaskId dtid) {
  for (std::int32_t h = 1; h <= w.nhosts; ++h) {
    if (w.hosts[h].dtid == dtid) return h;
  }
  if (w.nhosts == kMaxHosts) return 0;
  HostWatch& host = w.hosts[++w.nhosts];
  host.dtid = dtid;
  host.name = name;
  return w.nhosts;
}

// The entry of the host task `tid` runs on, 0 when it is not known. The
// hosts come from the table the spawn read; only a host added since is
// asked of the daemon (pvm_config, which waits while the daemon is busy
// starting tasks).
std::int32_t host_of(RunWatch& w, TaskId tid) {
  const TaskId dtid = pvm_tidtohost(tid);
  for (std::int32_t h = 1; h <= w.nhosts; ++h) {
    if (w.hosts[h].dtid == dtid) return h;
  }
  const VmHosts& known = state().vm_hosts;
  for (std::int32_t i = 1; i <= known.nhost; ++i) {
    if (known.daemons[i] == dtid) return host_entry(w, known.names[i], dtid);
  }
  int nhost = 0;
  int narch = 0;
  pvmhostinfo* hostp = nullptr;
  if (pvm_config(&nhost, &narch, &hostp) < 0 || hostp == nullptr) return 0;
  for (int i = 0; i < nhost; ++i) {
    if (hostp[i].hi_tid == dtid) {
      return host_entry(w, NameField::from(hostp[i].hi_name != nullptr ? hostp[i].hi_name : "?"),
                        dtid);
    }
  }
  return 0;
}

// Makes `tid` the task of member `member`, on the host of entry `host`
// (0: looked up).
void take_task(RunWatch& w, std::int32_t member, TaskId tid, std::int32_t host = 0) {
  MemberWatch& m = w.members[member];
  if (m.tid == tid) return;
  m.tid = tid;
  m.host = host != 0 ? host : host_of(w, tid);
  if (m.host != 0) ++w.hosts[m.host].workers;
}

std::int32_t members(const RunWatch& w) {
  return w.group != nullptr ? w.group->nproc : 0;
}

// Hours, minutes and seconds of `seconds`, as H:MM:SS.
struct Clock {
  char text[32];
  explicit Clock(double seconds) {
    const long s = seconds > 0 ? static_cast<long>(seconds + 0.5) : 0;
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  }
};

// Adds the progress text (without a line end) to `out`; `brief`: the short
// form for a narrow terminal, without the hosts and the words a person can
// do without, and with what matters most first, since it may be cut to the
// terminal's width: "master: 37/100 done, 0:02:10 left, 5 running, 5
// workers, 1 lost, 0:01:23".
void add_progress(const RunWatch& w, double now, bool brief, ErrText& out) {
  std::int32_t running = 0;
  std::int32_t alive = 0;
  std::int32_t hosts = 0;
  bool host_counted[kMaxHosts + 1] = {};
  for (std::int32_t i = 0; i < members(w); ++i) {
    const MemberWatch& m = w.members[i];
    running += m.job != 0 ? 1 : 0;
    if (task_lost(m.tid)) continue;
    ++alive;
    if (m.host != 0 && !host_counted[m.host]) {
      host_counted[m.host] = true;
      ++hosts;
    }
  }
  const std::int32_t answered = w.done + w.from_journal;
  const double elapsed = (w.finished ? w.end_mono : now) - w.begin_mono;
  const char* const workers = alive == 1 ? "" : "s";
  const double left =
      w.all_done > 0 ? seconds_left(w.done_time / w.all_done, w.jobs - answered, alive) : -1.0;
  out.add("%s: ", program_name());
  if (w.evaluation > 1) out.add(brief ? "eval %d, " : "evaluation %d, ", w.evaluation);
  if (brief) {
    out.add("%d/%d done, ", answered, w.jobs);
    if (!w.finished) out.add(left >= 0.0 ? "%s left, " : "time left unknown, ", Clock(left).text);
    out.add("%d running, %d worker%s, %d lost, %s", running, alive, workers, w.lost + w.timed_out,
            Clock(elapsed).text);
    return;
  }
  out.add("%d/%d jobs done, %d running, %d worker%s on %d host%s, %d lost, %s elapsed", answered,
          w.jobs, running, alive, workers, hosts, hosts == 1 ? "" : "s", w.lost + w.timed_out,
          Clock(elapsed).text);
  if (w.finished) return;
  if (left >= 0.0) {
    out.add(", about %s left", Clock(left).text);
  } else {
    out.add(", time left unknown");
  }
}

// The columns of the terminal on standard error, 0 when it does not say.
int terminal_columns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

// Whether standard error takes a redraw now. A terminal whose output is
// stopped (Ctrl-S, a slow link) or a pipe that is full would hold the queue
// in write(2): such a redraw is left out and tried at the next tick.
bool takes_a_redraw() {
  pollfd error{STDERR_FILENO, POLLOUT, 0};
  return ::poll(&error, 1, 0) == 1 && (error.revents & POLLOUT) != 0;
}

// Writes the progress now (a redraw only when standard error takes it).
void draw(RunWatch& w, double now, bool last) {
  if (!last && !takes_a_redraw()) return;
  ErrText out;
  if (w.progress == ProgressMode::terminal) {
    out.add("\r");
    add_progress(w, now, false, out);
    // A line that reaches the terminal's last column wraps, and "\r" goes
    // back to the start of its last row only: every redraw would leave a
    // row behind. Asked at each redraw, so a resized terminal is followed.
    // "\r" and at most columns - 1 characters.
    const auto fits = static_cast<std::size_t>(terminal_columns());
    if (fits > 0 && out.size > fits) {
      out.size = 1;
      add_progress(w, now, true, out);
      out.size = std::min(out.size, fits);
    }
    out.add("\x1b[K");
  } else {
    add_progress(w, now, false, out);
  }
  const bool line_end = w.progress == ProgressMode::lines || last;
  if (line_end) out.add("\n");
  out.write();
  w.line_open = !line_end;
  w.drawn_mono = now;
  w.drawn_done = w.done;
}

}  // namespace

double seconds_left(double mean_job_seconds, std::int32_t jobs_left, std::int32_t workers_alive) {
  if (workers_alive <= 0) return -1.0;
  const std::int32_t at_once = std::min(workers_alive, std::max(jobs_left, 1));
  return mean_job_seconds * jobs_left / at_once;
}

void watch_open(const procinfo& group, ProgressMode progress) {
  RunWatch& w = watch();
  w = RunWatch{};
  w.open = true;
  w.group = &group;
  w.progress = progress;
  for (std::int32_t i = 0; i < members(w); ++i) take_task(w, i, group.tids[i]);
}

void watch_begin(std::int32_t evaluation, std::int32_t jobs, std::int32_t from_journal) {
  RunWatch& w = watch();
  if (!w.open) return;
  const double now = monotonic_seconds();
  if (!w.begun) w.first_begin_mono = now;
  w.begun = true;
  w.finished = false;
  w.evaluation = evaluation;
  w.jobs = jobs;
  w.from_journal = from_journal;
  w.done = 0;
  w.begin_mono = now;
  w.drawn_mono = -1.0;
  w.drawn_done = 0;
  ++w.evaluations;
  w.all_jobs += jobs;
  w.all_from_journal += from_journal;
}

void watch_started(std::int32_t job, std::int32_t member, TaskId tid, std::int32_t attempt) {
  RunWatch& w = watch();
  if (!w.open || !w.members.holds(member)) return;
  take_task(w, member, tid);
  MemberWatch& m = w.members[member];
  m.job = job;
  m.attempt = attempt;
  m.start_mono = monotonic_seconds();
  m.start_unix = unix_seconds();
  ++w.attempts;
}

AttemptRecord watch_ended(std::int32_t job, std::int32_t member, JobOutcome outcome) {
  RunWatch& w = watch();
  AttemptRecord record{0.0, 0.0, "?"};
  if (!w.open || !w.members.holds(member)) return record;
  MemberWatch& m = w.members[member];
  if (m.job != job) return record;
  record.start_unix = m.start_unix;
  record.run_time = monotonic_seconds() - m.start_mono;
  if (m.host != 0) record.host = w.hosts[m.host].name.trimmed();
  m.job = 0;
  switch (outcome) {
    case JobOutcome::done:
      ++w.done;
      ++w.all_done;
      w.done_time += record.run_time;
      if (m.host != 0) {
        HostWatch& h = w.hosts[m.host];
        ++h.done;
        h.busy += record.run_time;
        h.longest = std::max(h.longest, record.run_time);
      }
      break;
    case JobOutcome::lost:
      ++w.lost;
      break;
    case JobOutcome::timeout:
      ++w.timed_out;
      break;
    case JobOutcome::late:
      ++w.late;
      break;
    case JobOutcome::interrupted:
      ++w.interrupted;
      break;
  }
  return record;
}

std::int32_t watch_running(RunningAttempt* running, std::int32_t most) {
  const RunWatch& w = watch();
  std::int32_t n = 0;
  for (std::int32_t i = 0; w.open && i < members(w) && n < most; ++i) {
    const MemberWatch& m = w.members[i];
    if (m.job != 0) running[n++] = RunningAttempt{m.job, i, m.tid, m.attempt};
  }
  return n;
}

void watch_replaced(std::int32_t member, TaskId tid, const NameField& host) {
  RunWatch& w = watch();
  if (w.open && w.members.holds(member)) {
    take_task(w, member, tid, host_entry(w, host, pvm_tidtohost(tid)));
  }
}

void watch_tick() {
  RunWatch& w = watch();
  if (!w.begun || w.finished || w.progress == ProgressMode::none) return;
  const double now = monotonic_seconds();
  if (w.progress == ProgressMode::terminal) {
    if (now - w.drawn_mono >= kTerminalInterval) draw(w, now, false);
  } else if (w.done != w.drawn_done && now - w.drawn_mono >= kLinesInterval) {
    draw(w, now, false);
  }
}

void watch_evaluation_done() {
  RunWatch& w = watch();
  if (!w.begun || w.finished) return;
  w.finished = true;
  w.end_mono = monotonic_seconds();
  if (w.progress != ProgressMode::none) draw(w, w.end_mono, true);
}

void end_progress_line() {
  RunWatch& w = watch();
  if (!w.line_open) return;
  ErrText out;
  out.add("\n");
  out.write();
  w.line_open = false;
}

void write_summary(bool interrupted) {
  RunWatch& w = watch();
  if (!w.begun) return;
  end_progress_line();
  const double wall = (w.finished ? w.end_mono : monotonic_seconds()) - w.first_begin_mono;
  ErrText out;
  out.add("%s: run summary%s\n", program_name(), interrupted ? " (interrupted)" : "");
  out.add("  wall time   %.3f s (%s)\n", wall, Clock(wall).text);
  if (w.evaluations > 1) out.add("  evaluations %d\n", w.evaluations);
  out.add("  jobs        %d of %d done", w.all_done + w.all_from_journal, w.all_jobs);
  if (w.all_from_journal > 0) out.add(" (%d from the journal)", w.all_from_journal);
  out.add("\n  attempts    %d\n", w.attempts);
  out.add("  losses      %d lost, %d timed out, %d late\n", w.lost, w.timed_out, w.late);
  if (w.interrupted > 0) out.add("  interrupted %d attempts running when the run stopped\n", w.interrupted);
  int width = 4;
  for (std::int32_t h = 1; h <= w.nhosts; ++h) {
    width = std::max(width, static_cast<int>(w.hosts[h].name.trimmed_length()));
  }
  out.add("  %-*s  workers  jobs done  mean job s  longest job s\n", width, "host");
  for (std::int32_t h = 1; h <= w.nhosts; ++h) {
    const HostWatch& host = w.hosts[h];
    if (host.workers == 0) continue;
    const std::string_view name = host.name.trimmed();
    out.add("  %-*.*s  %7d  %9d", width, static_cast<int>(name.size()), name.data(), host.workers,
            host.done);
    // No job done there: no job time to tell (0.000 would be a time).
    if (host.done > 0) {
      out.add("  %10.3f  %13.3f\n", host.busy / host.done, host.longest);
    } else {
      out.add("  %10s  %13s\n", "-", "-");
    }
  }
  out.write();
}

void watch_close() {
  end_progress_line();
  watch() = RunWatch{};
}

}  // namespace communicate
