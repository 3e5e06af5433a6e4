// scale_bench: the pool of workers at cluster scale, against the bare
// libpvm3 loop over as many warm workers of the same program, on the
// virtual machine that runs (the multi-host test bed: one host's daemon
// holds at most 460 tasks).
//
//   scale_bench perjob WORKERS JOBS ROUNDS
//       Opens a pool of WORKERS workers of the benchmark torvo (timed), and
//       starts as many again for the bare loop (pvm_spawn one task at a
//       time, round robin over the hosts from the own one, the task-id
//       lists in blocks of 33: timed too). Both evaluate JOBS jobs of 20
//       values once to have every worker up, then ROUNDS times each, in
//       turns (the bare loop first in odd rounds), every evaluation timed
//       and every result checked against its job (the benchmark torvo
//       answers with the job's own values). The bare loop keeps one job
//       out per worker, as the pool does, and finds a result's job by its
//       sender's task id. stderr:
//         "perjob workers=W hosts=H jobs=J open=<us> bare_open=<us>
//          pool=<median us per job> bare=<median us per job>
//          ratio=<median of the rounds' pool/bare> close=<us>"
//   scale_bench memory WORKERS INDIVIDUALS
//       Opens a pool of WORKERS workers and evaluates INDIVIDUALS
//       individuals of 20 values once; stderr: "memory workers=W
//       individuals=N rss_start=<KiB> rss_open=<KiB> rss_arrays=<KiB>
//       rss_peak=<KiB> open=<us> evaluate=<us> close=<us>": peak resident
//       set sizes of the process (getrusage) at the start, after the open,
//       once the program's own inputs and results (2 x N x 20 doubles) are
//       there, and at the end.
//
// Exit status 0; 1 when the pool or a spawn fails; 2 when a result is wrong.
#include <pvm3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "communicate/contract.h"
#include "communicate/pool.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kValues = 20;
constexpr int kBlock = 33;

double micros(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

[[noreturn]] void fail(int status, const std::string& what) {
  std::fprintf(stderr, "scale_bench: %s\n", what.c_str());
  std::exit(status);
}

void check(const communicate::Status& status) {
  if (!status) fail(1, status.message());
}

std::vector<double> make_jobs(int n) {
  std::vector<double> jobs(static_cast<std::size_t>(n) * kValues);
  for (std::size_t i = 0; i < jobs.size(); ++i) jobs[i] = 1.0 + static_cast<double>(i) * 0.5;
  return jobs;
}

void evaluate(communicate::Pool& pool, const std::vector<double>& jobs, std::vector<double>& out,
              int n) {
  std::int32_t m = 0;
  check(pool.evaluate(jobs, n, kValues, out, 0, m));
  if (m != kValues ||
      !std::equal(out.begin(), out.begin() + static_cast<long>(n) * kValues, jobs.begin())) {
    fail(2, "the pool's results differ from the jobs");
  }
}

// The bare loop: tasks started with pvm_spawn, one job out per task.
struct Bare {
  std::vector<int> tids;
  std::unordered_map<int, int> member_of;  // task id -> member
  std::vector<int> job_of;                 // member -> job it holds, -1 none
};

int hosts_of_vm(std::vector<std::string>& names) {
  int nhost = 0;
  int narch = 0;
  pvmhostinfo* hosts = nullptr;
  if (pvm_config(&nhost, &narch, &hosts) < 0) fail(1, "pvm_config failed");
  const int mine = pvm_tidtohost(pvm_mytid());
  int own = 0;
  for (int h = 0; h < nhost; ++h) {
    names.emplace_back(hosts[h].hi_name);
    if (hosts[h].hi_tid == mine) own = h;
  }
  std::rotate(names.begin(), names.begin() + own, names.end());
  return nhost;
}

void bare_start(Bare& bare, int workers) {
  std::vector<std::string> hosts;
  hosts_of_vm(hosts);
  char program[] = "torvo";
  bare.tids.assign(static_cast<std::size_t>(workers), 0);
  for (int i = 0; i < workers; ++i) {
    std::string& host = hosts[static_cast<std::size_t>(i) % hosts.size()];
    if (pvm_spawn(program, nullptr, PvmTaskHost, host.data(), 1,
                  &bare.tids[static_cast<std::size_t>(i)]) != 1) {
      fail(1, "bare spawn " + std::to_string(i) + " failed (" +
                  std::to_string(bare.tids[static_cast<std::size_t>(i)]) + ")");
    }
    bare.member_of[bare.tids[static_cast<std::size_t>(i)]] = i;
  }
  for (int first = 0; first < workers; first += kBlock) {
    int count = std::min(kBlock, workers - first);
    pvm_initsend(PvmDataDefault);
    pvm_pkint(&count, 1, 1);
    pvm_pkint(&bare.tids[static_cast<std::size_t>(first)], count, 1);
    pvm_mcast(&bare.tids[static_cast<std::size_t>(first)], count, COMM_TAG_TIDS);
  }
  bare.job_of.assign(static_cast<std::size_t>(workers), -1);
}

void bare_send(Bare& bare, const std::vector<double>& jobs, int job, int member) {
  int go = 1;
  int count = kValues;
  pvm_initsend(PvmDataDefault);
  pvm_pkint(&go, 1, 1);
  pvm_pkint(&count, 1, 1);
  pvm_pkdouble(const_cast<double*>(&jobs[static_cast<std::size_t>(job) * kValues]), count, 1);
  pvm_send(bare.tids[static_cast<std::size_t>(member)], COMM_TAG_JOB);
  bare.job_of[static_cast<std::size_t>(member)] = job;
}

int bare_take(Bare& bare, std::vector<double>& out) {
  const int buffer = pvm_recv(-1, COMM_TAG_JOB);
  int bytes = 0;
  int tag = 0;
  int sender = 0;
  pvm_bufinfo(buffer, &bytes, &tag, &sender);
  const auto found = bare.member_of.find(sender);
  if (found == bare.member_of.end()) fail(2, "a result from no member of the bare loop");
  const int member = found->second;
  int me = -1;
  int count = 0;
  pvm_upkint(&me, 1, 1);
  pvm_upkint(&count, 1, 1);
  const int job = bare.job_of[static_cast<std::size_t>(member)];
  if (count != kValues || job < 0) fail(2, "a bare result that fits no job");
  pvm_upkdouble(&out[static_cast<std::size_t>(job) * kValues], count, 1);
  bare.job_of[static_cast<std::size_t>(member)] = -1;
  return member;
}

void bare_evaluate(Bare& bare, const std::vector<double>& jobs, std::vector<double>& out, int n) {
  const int workers = static_cast<int>(bare.tids.size());
  int next = 0;
  int out_now = 0;
  for (int i = 0; i < workers && next < n; ++i, ++out_now) bare_send(bare, jobs, next++, i);
  for (; out_now > 0; --out_now) {
    const int member = bare_take(bare, out);
    if (next < n) {
      bare_send(bare, jobs, next++, member);
      ++out_now;
    }
  }
  if (!std::equal(out.begin(), out.begin() + static_cast<long>(n) * kValues, jobs.begin())) {
    fail(2, "the bare loop's results differ from the jobs");
  }
}

void bare_stop(Bare& bare) {
  int stop = 0;
  for (const int tid : bare.tids) {
    pvm_initsend(PvmDataDefault);
    pvm_pkint(&stop, 1, 1);
    pvm_send(tid, COMM_TAG_JOB);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int perjob(int workers, int n, int rounds) {
  const std::vector<double> jobs = make_jobs(n);
  std::vector<double> pool_out(jobs.size());
  std::vector<double> bare_out(jobs.size());
  communicate::PoolSettings settings;
  settings.workers = workers;
  communicate::Pool pool;
  const auto t0 = Clock::now();
  check(pool.open(settings));
  const auto t1 = Clock::now();
  Bare bare;
  bare_start(bare, workers);
  const auto t2 = Clock::now();
  evaluate(pool, jobs, pool_out, n);
  bare_evaluate(bare, jobs, bare_out, n);
  std::vector<double> pool_us;
  std::vector<double> bare_us;
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    double p = 0.0;
    double b = 0.0;
    for (int turn = 0; turn < 2; ++turn) {
      const bool pool_now = (turn == 0) == (r % 2 == 0);
      std::fill(pool_out.begin(), pool_out.end(), 0.0);
      std::fill(bare_out.begin(), bare_out.end(), 0.0);
      const auto a = Clock::now();
      if (pool_now) {
        evaluate(pool, jobs, pool_out, n);
        p = micros(a, Clock::now()) / n;
      } else {
        bare_evaluate(bare, jobs, bare_out, n);
        b = micros(a, Clock::now()) / n;
      }
    }
    pool_us.push_back(p);
    bare_us.push_back(b);
    ratios.push_back(p / b);
  }
  bare_stop(bare);
  const auto t3 = Clock::now();
  check(pool.close());
  const auto t4 = Clock::now();
  std::vector<std::string> hosts;
  const int nhost = hosts_of_vm(hosts);
  std::fprintf(stderr,
               "perjob workers=%d hosts=%d jobs=%d open=%.0f bare_open=%.0f pool=%.2f bare=%.2f "
               "ratio=%.3f close=%.0f\n",
               workers, nhost, n, micros(t0, t1), micros(t1, t2), median(pool_us), median(bare_us),
               median(ratios), micros(t3, t4));
  return 0;
}

int memory(int workers, int n) {
  const long start = peak_rss_kib();
  communicate::PoolSettings settings;
  settings.workers = workers;
  communicate::Pool pool;
  const auto t0 = Clock::now();
  check(pool.open(settings));
  const auto t1 = Clock::now();
  const long opened = peak_rss_kib();
  // The program's own population and results, as an optimiser holds them.
  const std::vector<double> jobs = make_jobs(n);
  std::vector<double> out(jobs.size());
  const long arrays = peak_rss_kib();
  evaluate(pool, jobs, out, n);
  const auto t2 = Clock::now();
  check(pool.close());
  const auto t3 = Clock::now();
  std::fprintf(stderr,
               "memory workers=%d individuals=%d rss_start=%ld rss_open=%ld rss_arrays=%ld "
               "rss_peak=%ld open=%.0f evaluate=%.0f close=%.0f\n",
               workers, n, start, opened, arrays, peak_rss_kib(), micros(t0, t1), micros(t1, t2),
               micros(t2, t3));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "perjob") == 0) {
    return perjob(std::atoi(argv[2]), std::atoi(argv[3]), std::max(1, std::atoi(argv[4])));
  }
  if (argc == 4 && std::strcmp(argv[1], "memory") == 0) {
    return memory(std::atoi(argv[2]), std::atoi(argv[3]));
  }
  std::fprintf(stderr,
               "usage: scale_bench perjob WORKERS JOBS ROUNDS | scale_bench memory WORKERS "
               "INDIVIDUALS\n");
  return 64;
}
