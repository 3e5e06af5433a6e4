// The progress line of a pool (run/watch.h).
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "core/receive.h"
#include "run/clock.h"
#include "run/watch.h"
#include "run/watch_data.h"

namespace communicate {
namespace {

using Data = RunWatch::Data;

constexpr double kTerminalInterval = 0.1;  // seconds between redraws on a terminal
constexpr double kLinesInterval = 1.0;     // seconds between plain progress lines

// Adds the progress text (without a line end) to `out`; `brief`: the short
// form for a narrow terminal, without the hosts and the words a person can
// do without, and with what matters most first, since it may be cut to the
// terminal's width: "master: 37/100 done, 0:02:10 left, 5 running, 5
// workers, 1 lost, 0:01:23".
void add_progress(Data& w, double now, bool brief, ErrText& out) {
  std::int32_t running = 0;
  std::int32_t alive = 0;
  std::int32_t hosts = 0;
  w.host_counted.assign(w.hosts.size(), 0);
  for (const MemberWatch& m : w.members) {
    running += m.first < m.jobs.size() ? 1 : 0;
    if (task_lost(m.tid)) continue;
    ++alive;
    if (m.host >= 0 && w.host_counted[static_cast<std::size_t>(m.host)] == 0) {
      w.host_counted[static_cast<std::size_t>(m.host)] = 1;
      ++hosts;
    }
  }
  const std::int64_t answered = w.done + w.from_journal;
  const double elapsed = (w.finished ? w.end_mono : now) - w.begin_mono;
  const char* const workers = alive == 1 ? "" : "s";
  const double left = w.all_done > 0 ? seconds_left(w.done_time / static_cast<double>(w.all_done),
                                                    w.jobs - answered, alive)
                                     : -1.0;
  const auto lost = static_cast<long long>(w.lost + w.timed_out);
  out.add("%s: ", program_name());
  if (w.evaluation > 1) out.add(brief ? "eval %d, " : "evaluation %d, ", w.evaluation);
  if (brief) {
    out.add("%lld/%lld done, ", static_cast<long long>(answered), static_cast<long long>(w.jobs));
    if (!w.finished) out.add(left >= 0.0 ? "%s left, " : "time left unknown, ", Clock(left).text);
    out.add("%d running, %d worker%s, %lld lost, %s", running, alive, workers, lost,
            Clock(elapsed).text);
    return;
  }
  out.add("%lld/%lld jobs done, %d running, %d worker%s on %d host%s, %lld lost, %s elapsed",
          static_cast<long long>(answered), static_cast<long long>(w.jobs), running, alive, workers,
          hosts, hosts == 1 ? "" : "s", lost, Clock(elapsed).text);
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
void draw(Data& w, double now, bool last) {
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

void RunWatch::tick() {
  Data& w = *d_;
  if (w.batches == 0 || w.finished || w.progress == ProgressMode::none) return;
  const double now = monotonic_seconds();
  if (w.progress == ProgressMode::terminal) {
    if (now - w.drawn_mono >= kTerminalInterval) draw(w, now, false);
  } else if (w.done != w.drawn_done && now - w.drawn_mono >= kLinesInterval) {
    draw(w, now, false);
  }
}

void RunWatch::batch_done() {
  Data& w = *d_;
  if (w.batches == 0 || w.finished) return;
  w.finished = true;
  w.end_mono = monotonic_seconds();
  if (w.progress != ProgressMode::none) draw(w, w.end_mono, true);
}

void RunWatch::end_line() {
  Data& w = *d_;
  if (!w.line_open) return;
  ErrText out;
  out.add("\n");
  out.write();
  w.line_open = false;
}

}  // namespace communicate
