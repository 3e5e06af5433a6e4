// The run watch of a pool (internal/run_watch.h): the bookkeeping of its
// members, hosts and attempts.
#include "internal/run_watch.h"

#include <pvm3.h>

#include <algorithm>

#include "internal/run_clock.h"
#include "internal/run_watch_data.h"

namespace communicate {

RunWatch& watch() {
  static RunWatch w;
  return w;
}

namespace {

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
  for (const VmHost& known : state().vm_hosts) {
    if (known.daemon == dtid) return host_entry(w, known.name, dtid);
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
  if (w.evaluations == 0) w.first_begin_mono = now;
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
    case JobOutcome::failed:
      ++w.lost;
      break;
    case JobOutcome::cancelled:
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

void watch_close() {
  end_progress_line();
  watch() = RunWatch{};
}

}  // namespace communicate
