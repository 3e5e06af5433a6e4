// The run watch of a pool (run/watch.h): the bookkeeping of its
// members, hosts and attempts.
#include "run/watch.h"

#include <pvm3.h>

#include <algorithm>

#include "run/clock.h"
#include "run/watch_data.h"

namespace communicate {
namespace {

using Data = RunWatch::Data;

// The index of the host `name` with daemon `dtid`, added when it is new.
std::int32_t host_entry(Data& w, const NameField& name, TaskId dtid) {
  if (const std::int32_t* h = w.host_of_daemon.find(dtid)) return *h;
  HostWatch host;
  host.dtid = dtid;
  host.name = name;
  w.hosts.push_back(host);
  const auto h = static_cast<std::int32_t>(w.hosts.size() - 1);
  w.host_of_daemon.put(dtid, h);
  return h;
}

// The index of the host task `tid` runs on, -1 when it is not known. The
// hosts come from the table the spawn read; only a host added since is
// asked of the daemon (pvm_config, which waits while the daemon is busy
// starting tasks).
std::int32_t host_of(Data& w, TaskId tid) {
  const TaskId dtid = pvm_tidtohost(tid);
  if (const std::int32_t* h = w.host_of_daemon.find(dtid)) return *h;
  for (const VmHost& known : w.known) {
    if (known.daemon == dtid) return host_entry(w, known.name, dtid);
  }
  int nhost = 0;
  int narch = 0;
  pvmhostinfo* hostp = nullptr;
  if (pvm_config(&nhost, &narch, &hostp) < 0 || hostp == nullptr) return -1;
  for (int i = 0; i < nhost; ++i) {
    if (hostp[i].hi_tid == dtid) {
      return host_entry(w, NameField::from(hostp[i].hi_name != nullptr ? hostp[i].hi_name : "?"),
                        dtid);
    }
  }
  return -1;
}

// Makes `tid` the task of member `member`, on the host of index `host`
// (-1: looked up).
void take_task(Data& w, std::int32_t member, TaskId tid, std::int32_t host = -1) {
  MemberWatch& m = w.members[static_cast<std::size_t>(member)];
  if (m.tid == tid) return;
  m.tid = tid;
  m.host = host >= 0 ? host : host_of(w, tid);
  if (m.host >= 0) ++w.hosts[static_cast<std::size_t>(m.host)].workers;
}

bool holds(const Data& w, std::int32_t member) {
  return member >= 0 && static_cast<std::size_t>(member) < w.members.size();
}

}  // namespace

double seconds_left(double mean_job_seconds, std::int64_t jobs_left, std::int32_t workers_alive) {
  if (workers_alive <= 0) return -1.0;
  const std::int64_t at_once =
      std::min<std::int64_t>(workers_alive, std::max<std::int64_t>(jobs_left, 1));
  return mean_job_seconds * static_cast<double>(jobs_left) / static_cast<double>(at_once);
}

RunWatch::RunWatch() : d_(std::make_unique<Data>()) {}
RunWatch::~RunWatch() = default;

void RunWatch::open(std::span<const TaskId> tids, std::span<const VmHost> hosts,
                    ProgressMode progress) {
  Data& w = *d_;
  w = Data{};
  w.open = true;
  w.progress = progress;
  w.known.assign(hosts.begin(), hosts.end());
  w.members.resize(tids.size());
  for (std::size_t i = 0; i < tids.size(); ++i) {
    take_task(w, static_cast<std::int32_t>(i), tids[i]);
  }
}

bool RunWatch::is_open() const {
  return d_->open;
}

void RunWatch::begin(std::int32_t evaluation, std::int64_t jobs, std::int64_t from_journal) {
  Data& w = *d_;
  if (!w.open) return;
  const double now = monotonic_seconds();
  if (w.batches == 0) w.first_begin_mono = now;
  w.finished = false;
  w.evaluation = evaluation;
  w.jobs = jobs;
  w.from_journal = from_journal;
  w.done = 0;
  w.begin_mono = now;
  w.drawn_mono = -1.0;
  w.drawn_done = 0;
  ++w.batches;
  if (evaluation > 0) ++w.evaluations;
  w.all_jobs += jobs;
  w.all_from_journal += from_journal;
}

void RunWatch::add(std::int32_t evaluation, std::int64_t jobs, std::int64_t from_journal) {
  Data& w = *d_;
  if (!w.open) return;
  if (evaluation > 0) {
    w.evaluation = evaluation;
    ++w.evaluations;
  }
  w.jobs += jobs;
  w.from_journal += from_journal;
  w.all_jobs += jobs;
  w.all_from_journal += from_journal;
}

void RunWatch::drop(std::int64_t jobs) {
  Data& w = *d_;
  w.jobs -= jobs;
  w.all_jobs -= jobs;
}

bool RunWatch::in_batch() const {
  return d_->open && !d_->finished;
}

void RunWatch::started(std::int32_t evaluation, std::int64_t job, std::int32_t member, TaskId tid,
                       std::int32_t attempt) {
  Data& w = *d_;
  if (!w.open || !holds(w, member)) return;
  take_task(w, member, tid);
  MemberWatch& m = w.members[static_cast<std::size_t>(member)];
  // The jobs of a chunk go out together: the first sets their start.
  if (m.first == m.jobs.size()) {
    m.jobs.clear();
    m.first = 0;
    m.start_mono = monotonic_seconds();
    m.start_unix = unix_seconds();
  }
  m.jobs.push_back(WatchedJob{evaluation, job, attempt});
  ++w.attempts;
}

AttemptRecord RunWatch::ended(std::int32_t evaluation, std::int64_t job, std::int32_t member,
                              JobOutcome outcome) {
  Data& w = *d_;
  AttemptRecord record{0.0, 0.0, "?"};
  if (!w.open || !holds(w, member)) return record;
  MemberWatch& m = w.members[static_cast<std::size_t>(member)];
  // The jobs of a chunk end in the order they went out: the first found.
  std::size_t at = m.first;
  while (at < m.jobs.size() && (m.jobs[at].job != job || m.jobs[at].evaluation != evaluation)) {
    ++at;
  }
  if (at == m.jobs.size()) return record;
  record.start_unix = m.start_unix;
  record.run_time = monotonic_seconds() - m.start_mono;
  if (m.host >= 0) record.host = w.hosts[static_cast<std::size_t>(m.host)].name.trimmed();
  // A job of a chunk of n took the n-th part of its time as far as the
  // estimates and the hosts' figures go.
  const double share = record.run_time / static_cast<double>(m.jobs.size());
  m.jobs[at].job = 0;
  while (m.first < m.jobs.size() && m.jobs[m.first].job == 0) ++m.first;
  switch (outcome) {
    case JobOutcome::done:
      ++w.done;
      ++w.all_done;
      w.done_time += share;
      if (m.host >= 0) {
        HostWatch& h = w.hosts[static_cast<std::size_t>(m.host)];
        ++h.done;
        h.busy += share;
        h.longest = std::max(h.longest, share);
      }
      break;
    case JobOutcome::lost:
      ++w.lost;
      break;
    case JobOutcome::failed:
      ++w.lost;
      ++w.failed;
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
    case JobOutcome::cancelled:
      break;
  }
  return record;
}

void RunWatch::running(std::vector<RunningAttempt>& out) const {
  const Data& w = *d_;
  out.clear();
  if (!w.open) return;
  for (std::size_t i = 0; i < w.members.size(); ++i) {
    const MemberWatch& m = w.members[i];
    for (std::size_t at = m.first; at < m.jobs.size(); ++at) {
      const WatchedJob& j = m.jobs[at];
      if (j.job != 0) {
        out.push_back(
            RunningAttempt{j.evaluation, j.job, static_cast<std::int32_t>(i), m.tid, j.attempt});
      }
    }
  }
}

void RunWatch::replaced(std::int32_t member, TaskId tid, const NameField& host) {
  Data& w = *d_;
  if (w.open && holds(w, member)) {
    take_task(w, member, tid, host_entry(w, host, pvm_tidtohost(tid)));
  }
}

void RunWatch::close() {
  end_line();
  *d_ = Data{};
}

}  // namespace communicate
