// worktest_master: a master for the tests of the job queue and the group
// exchanges, built from the library alone. It spawns a group of
// worktest_worker tasks (x_sp_c from the own host, one host further per
// task), sends them the task ids with tag 1 and then runs one mode. The job
// queue's policy comes from the environment: WORKTEST_JOB_TIMEOUT_MS,
// WORKTEST_STRAGGLER (the factor) and WORKTEST_RESPAWN (the replacements
// allowed; respawn is on when it is set). WORKTEST_HOLDUP_MS holds the
// queue up once, after its first message, for that long (as a spawn that
// waits for its daemon would). WORKTEST_HOLD_DAEMON_ON_LOSS_MS stops the
// virtual machine's daemon (the pvmd of this PVM_TMP) for that long when the
// queue takes its first lost attempt, inside its message loop: the
// replacement spawn that follows (WORKTEST_RESPAWN) really waits for it.
// WORKTEST_TRACE_ENDS writes a record "DONE job" <job> " member" <member>
// to fort.1 when the queue has filed a job's result, which a worker can
// wait for (worktest_worker's WORKTEST_AWAIT_<id>).
//
//   queue NPROC IPSZ SNDC [JOB ...]   fills job m's slice of r8_frm_p with
//       JOB m = "delay,count[,who]" (default "0,2"), runs x_cque_c with tag
//       2, prints "rcv_c=", "who=" and r8_frm_c positions 1 .. IPSZ*rcv_c+2
//       ("r8_frm_c(", k, ")=", value), then x_skflg_c.
//   unsendable NPROC IPSZ SNDC [JOB ...]   the queue run above with one
//       more member after the NPROC workers, whose task id (-1) PVM refuses
//       to send to: every job for it fails to go out.
//   group NPROC                       x_sflg_c (tag 3, flag 5), x_sdat_c
//       (tag 2, flag 1, 4 values per member, r8_frm_p(k) = k), x_rdat_c
//       (tag 2) and prints "rcv_c=" and r8_frm_c 1 .. 4*NPROC+1, x_riflg_c (tag 4),
//       x_sdat_c (tag 2, flag 0).
//   gather NPROC SNDC [JOB ...]      sends member k the job JOB k+1 in its
//       slice (x_sdat_c, tag 2, SNDC values per member), gathers the results
//       with x_rdat_c (tag 2) and prints r8_frm_c 1 .. 2*NPROC, then sends
//       the stop notice with x_sdat_c and flag 0.
//   send NPROC ISTAT COUNT             sends member 0 a hand-built message of
//       the two integers ISTAT and COUNT with tag 2 and ends.
//   job NPROC JOB                      sends member 0 the job JOB with
//       x_sdat_c and ends without waiting for the result.
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "communicate/communicate.h"
#include "records/channels.h"

namespace {

using namespace communicate;

const NameField kGroup = NameField::from("worktest_worker");

std::int32_t number(const char* text) {
  return static_cast<std::int32_t>(std::strtol(text, nullptr, 10));
}

// Writes the job "delay,count[,who]" into the 5 values from `at`.
void put_job(std::int32_t at, std::int32_t job, std::string_view job_text) {
  double fields[3] = {0.0, 2.0, 0.0};
  int n = 0;
  std::size_t start = 0;
  while (n < 3 && start <= job_text.size()) {
    const std::size_t comma = job_text.find(',', start);
    const std::string part(job_text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!part.empty()) fields[n] = std::strtod(part.c_str(), nullptr);
    ++n;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  r8_frm_p()[at] = fields[0];
  r8_frm_p()[at + 1] = job;
  r8_frm_p()[at + 2] = fields[1];
  r8_frm_p()[at + 3] = n >= 3 ? 1.0 : 0.0;
  r8_frm_p()[at + 4] = fields[2];
}

// Fills the slices of jobs 1 .. `jobs` (job m in slice m - 1, snd_c values
// each) from the arguments argv[first] on, "0,2" where they run out. Only
// slices that hold a whole job (snd_c >= 5) and stay within the 10000
// positions are filled.
void fill_jobs(std::int32_t jobs, int argc, char** argv, int first) {
  const std::int32_t sndc = snd_c();
  if (sndc < 5) return;
  for (std::int32_t m = 1; m <= jobs && std::int64_t{m} * sndc <= kBufferValues; ++m) {
    const int arg = first + m - 1;
    put_job((m - 1) * sndc + 1, m,
            arg < argc ? std::string_view(argv[arg]) : std::string_view("0,2"));
  }
}

void print_results(std::int32_t up_to) {
  for (std::int32_t k = 1; k <= up_to; ++k)
    records::print(records::kStdout, "r8_frm_c(", k, ")=", r8_frm_c()[k]);
}

std::int32_t holdup_ms = 0;  // WORKTEST_HOLDUP_MS, 0 once spent

void hold_up_once() {
  if (holdup_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(holdup_ms));
  holdup_ms = 0;
}

std::int32_t hold_daemon_ms = 0;  // WORKTEST_HOLD_DAEMON_ON_LOSS_MS, 0 once spent

// The whole text of file `path` (empty when it cannot be read).
std::string text_of(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// The process id of the pvmd of this task's PVM_TMP, or 0.
pid_t own_daemon() {
  const char* tmp = std::getenv("PVM_TMP");
  if (tmp == nullptr) return 0;
  const std::string wanted = std::string("PVM_TMP=") + tmp;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!text_of(entry.path() / "comm").starts_with("pvmd")) continue;
    const std::string environ_text = text_of(entry.path() / "environ");
    std::size_t start = 0;
    while (start < environ_text.size()) {
      const std::size_t end = std::min(environ_text.find('\0', start), environ_text.size());
      if (environ_text.compare(start, end - start, wanted) == 0) {
        return static_cast<pid_t>(std::stol(name));
      }
      start = end + 1;
    }
  }
  return 0;
}

// At the first lost attempt: stops the daemon and lets it go on after
// hold_daemon_ms (from a thread, as this one will wait for the daemon).
void hold_daemon_on_loss(std::int32_t, std::int32_t, TaskId, std::int32_t, JobOutcome outcome) {
  if (outcome != JobOutcome::lost || hold_daemon_ms <= 0) return;
  const std::int32_t ms = hold_daemon_ms;
  hold_daemon_ms = 0;
  const pid_t daemon = own_daemon();
  if (daemon <= 0 || ::kill(daemon, SIGSTOP) != 0) return;
  std::thread([daemon, ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    ::kill(daemon, SIGCONT);
  }).detach();
}

bool trace_ends = false;  // WORKTEST_TRACE_ENDS

// Every attempt that ends: its record, and the daemon held on the first loss.
void job_ended(std::int32_t job, std::int32_t member, TaskId tid, std::int32_t attempt,
               JobOutcome outcome) {
  if (trace_ends && outcome == JobOutcome::done) {
    records::print(records::kTrace, "DONE job", job, " member", member);
  }
  hold_daemon_on_loss(job, member, tid, attempt, outcome);
}

// The job queue's policy from the environment.
void set_policy() {
  QueuePolicy& policy = queue_policy();
  if (const char* t = std::getenv("WORKTEST_JOB_TIMEOUT_MS")) policy.job_timeout_ms = number(t);
  if (const char* f = std::getenv("WORKTEST_STRAGGLER"))
    policy.straggler_factor = std::strtod(f, nullptr);
  if (const char* r = std::getenv("WORKTEST_RESPAWN")) {
    policy.respawn = true;
    policy.tids_tag = 1;
    policy.max_replacements = number(r);
  }
  if (const char* h = std::getenv("WORKTEST_HOLDUP_MS")) {
    holdup_ms = number(h);
    queue_hooks().tick = hold_up_once;
  }
  if (const char* h = std::getenv("WORKTEST_HOLD_DAEMON_ON_LOSS_MS")) hold_daemon_ms = number(h);
  trace_ends = std::getenv("WORKTEST_TRACE_ENDS") != nullptr;
  queue_hooks().job_ended = job_ended;
}

int run_queue(int argc, char** argv, const NameField& group) {
  set_policy();
  const std::int32_t ipsz = number(argv[3]);
  snd_c() = number(argv[4]);
  fill_jobs(100, argc, argv, 5);
  x_cque_c(2, group, ipsz);
  records::print(records::kStdout, "rcv_c=", rcv_c());
  records::print(records::kStdout, "who=", who());
  // The slots of the population and two positions more (they stay zero).
  print_results(std::min<std::int32_t>(ipsz * rcv_c() + 2, kBufferValues));
  x_skflg_c(2, group);
  return 0;
}

int run_group(std::int32_t nproc) {
  snd_c() = 4;
  for (std::int32_t k = 1; k <= 4 * nproc + 1; ++k) r8_frm_p()[k] = k;
  x_sflg_c(3, kGroup, 5);
  x_sdat_c(2, kGroup, 1);
  x_rdat_c(2, kGroup);
  records::print(records::kStdout, "rcv_c=", rcv_c());
  print_results(4 * nproc + 1);
  x_riflg_c(4, kGroup);
  x_sdat_c(2, kGroup, 0);
  return 0;
}

int run_gather(int argc, char** argv, std::int32_t nproc) {
  snd_c() = number(argv[3]);
  fill_jobs(nproc, argc, argv, 4);
  x_sdat_c(2, kGroup, 1);
  x_rdat_c(2, kGroup);
  print_results(2 * nproc);
  x_sdat_c(2, kGroup, 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string_view mode = argv[1];
  const std::int32_t nproc = number(argv[2]);
  x_sp_c(kGroup, nproc, 0, 1);
  x_stids(1, kGroup, kGroup);
  int status = 2;
  if (mode == "queue" && argc >= 5) {
    status = run_queue(argc, argv, kGroup);
  } else if (mode == "unsendable" && argc >= 5) {
    // The group once more, with a member PVM refuses to send to.
    const procinfo& group = p_info(*findelm(kGroup));
    TidArray tids = group.tids;
    tids[group.nproc] = -1;
    const NameField with_unsendable = NameField::from("worktest_unsendable");
    add2p_info(with_unsendable, group.nproc + 1, tids);
    status = run_queue(argc, argv, with_unsendable);
  } else if (mode == "group") {
    status = run_group(nproc);
  } else if (mode == "gather" && argc >= 4) {
    status = run_gather(argc, argv, nproc);
  } else if (mode == "send" && argc >= 5) {
    pk_i1(number(argv[3]));
    pk_i1(number(argv[4]));
    destin(2, kGroup, 0);
    status = 0;
  } else if (mode == "job" && argc >= 4) {
    snd_c() = 5;
    put_job(1, 1, argv[3]);
    x_sdat_c(2, kGroup, 1);
    status = 0;
  }
  stop(status);
}
