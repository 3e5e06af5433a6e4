// farm_bench: whole-run benchmarks of the master on a private one-host
// virtual machine (or on a running one, see --running-vm).
//
// It writes seq_d.in and seq_t.in for a population of 100 into a temporary
// run directory, starts its own pvmd (hostfile "* ep=<workers> wd=<run>/workers",
// where <workers> holds the benchmark worker "torvo", which answers without
// computing, and "baseline_worker"), and measures:
//
//   whole   the real master against the bare-PVM baseline farm
//           (baseline_master), in interleaved pairs (AB, BA, AB, ...): wall
//           time of each process from start to end, ratio per pair;
//   phases  bench_master phases (the master's steps on the library, each
//           timed) against the baseline's own phase times, and the baseline
//           master driving the library's worker (BENCH_WORKER=torvo), which
//           splits the difference into the master's and the worker's share;
//           each with a second, warm pass of the queue; interleaved;
//   notice  bench_master phases with the stop notices' wait for the daemon
//           right after the notices (BENCH_NOTICE_WAIT=early) and at the end
//           of the process, as the master has it; interleaved;
//   route   bench_master and the baseline with PVM's default route and with
//           direct task-to-task links (BENCH_ROUTE=direct);
//   balance bench_master balance: makespan of the job queue and of rounds of
//           one slice per member against the ideal, for three job mixes;
//   longrun the real master with --joblog, --journal and --progress against
//           the same master without them, in interleaved pairs (a fresh
//           journal each run);
//   tail    the real master with one member 10 times slower than the
//           others: as it is, with --straggler 3 and with --job-timeout;
//   pool    the pool of workers (pool_bench): a warm evaluation of 100 jobs
//           against the bare libpvm3 loop's warm pass driving the same
//           workers, and 10 generations on one pool against 10 runs of the
//           master, with where the time goes;
//   perjob  the warm cost of a job: the bare loop, the pool with the default
//           and the direct route, the bare loop over direct links, the bare
//           loop and the pool with chunks to workers on the serve loop, and
//           a process pool without PVM (chunk_farm) with and without
//           chunks; interleaved.
//   statuspage  the pool's warm cost of a job with a status page polled
//           once a second against none; interleaved.
//
// With --running-vm it starts no daemon and uses the virtual machine that
// PVM_TMP names (for instance a multi-host test bed whose ep= is the
// benchmark worker directory); the route section then compares the library
// master only, since the baseline places every worker on its own host.
//
// Every run must end with status 0 and the expected output, else farm_bench
// says so and ends with status 1. Between runs it waits until no worker of
// the previous run is left. The daemon is halted at the end.
//
// usage: farm_bench [--bin DIR] [--master PATH] [--workers DIR] [--pairs N]
//                   [--only whole,phases,notice,route,balance,longrun,tail,pool,perjob,statuspage]
//                   [--unit US]
//                   [--smoke]
//                   [--running-vm]
// --unit sets the length of one work unit of the load-balance jobs; a job is
// 2 to 40 units. By default the mixes run twice, with 1000 us units (jobs of
// 2 to 40 ms, where the queue's own cost per job shows) and with 5000 us
// units (10 to 200 ms, still far shorter than a real worker's job).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_vm.h"
#include "population.h"

namespace {

namespace fs = std::filesystem;
using Values = std::map<std::string, double>;

struct Config {
  std::string bin;       // bench_master, baseline_master
  std::string master;    // the real master
  std::string workers;   // ep= of the virtual machine
  std::string run_dir;   // working directory of every run
  int pairs = 30;        // whole-run pairs
  int phase_runs = 20;   // phase and route runs per variant
  int balance_runs = 3;  // runs per load-balance mix
  std::vector<double> units_us{1000.0, 5000.0};
  double tail_unit_us = 100.0;  // work unit of the tail runs (jobs of 175 to 400 ms)
  int tail_runs = 3;            // runs per tail variant
  // The tail's --job-timeout: this many times the mean job, and at least
  // tail_timeout_floor_s (the smoke run's jobs are so short that 5 of them
  // pass on a busy machine: there the option is only run, nothing killed).
  double tail_timeout_factor = 5.0;
  double tail_timeout_floor_s = 0.0;
  std::chrono::seconds limit{60};
  std::string only = "whole,phases,notice,route,balance,longrun,tail,pool,perjob,statuspage";
  bool running_vm = false;  // use the virtual machine PVM_TMP names, start none
};

Config cfg;
bool failed = false;

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

double min_of(const std::vector<double>& v) {
  return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}
double max_of(const std::vector<double>& v) {
  return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
}

// The key=value items of the line of `text` that begins with `head`.
Values parse_line(const std::string& text, const std::string& head) {
  Values out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(head + " ", 0) != 0) continue;
    std::istringstream items(line.substr(head.size() + 1));
    std::string item;
    while (items >> item) {
      const auto eq = item.find('=');
      if (eq != std::string::npos)
        out[item.substr(0, eq)] = std::strtod(item.c_str() + eq + 1, nullptr);
    }
  }
  return out;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
    ++n;
  return n;
}

struct Run {
  bool ok = false;
  double ms = 0.0;  // wall time of the process
  Values values;    // its phase or balance line
};

// The file that takes a program's standard output: one per program, so that
// each run replaces its own output of the run before (as `master > out.txt`
// run again does), not another program's.
std::string output_of(const std::string& program) {
  return cfg.run_dir + "/out_" + fs::path(program).filename().string() + ".txt";
}

// Runs one program in the run directory, checks its end, waits for its workers.
Run run(const std::vector<std::string>& argv, const benchvm::Env& env, const char* head) {
  const std::string out = output_of(argv[0]);
  const benchvm::TimedRun t = benchvm::run_timed(argv, cfg.run_dir, out, env, cfg.limit);
  Run r;
  r.ms = t.seconds * 1000.0;
  r.ok = t.exit_status == 0 && !t.timed_out;
  if (head != nullptr) {
    r.values = parse_line(t.err, head);
    r.ok = r.ok && !r.values.empty();
  }
  if (!r.ok) {
    std::printf("  FAILED: %s ended with status %d%s; stderr: %s\n", argv[0].c_str(), t.exit_status,
                t.timed_out ? " (timed out)" : "", t.err.c_str());
    failed = true;
  }
  // A worker that outlives its master by this long was left behind.
  if (!benchvm::wait_for_no_task(cfg.workers, std::chrono::seconds(30))) {
    std::printf("  FAILED: workers of %s still running 30 s after it ended\n", argv[0].c_str());
    failed = true;
    r.ok = false;
  }
  return r;
}

// The real master with `args`; its first run is checked for the complete report.
Run run_master(bool check, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv{cfg.master};
  argv.insert(argv.end(), args.begin(), args.end());
  Run r = run(argv, {}, nullptr);
  if (r.ok && check) {
    const std::string out = test_support::read_file(output_of(cfg.master)).value_or("");
    const std::size_t results = count_of(out, "plistout(");
    const std::size_t kills = count_of(out, "Kill notice from proc =");
    const std::size_t expected =
        static_cast<std::size_t>(bench::kPopulation * bench::kValuesPerJob);
    if (results != expected || kills != static_cast<std::size_t>(bench::kWorkers)) {
      std::printf(
          "  FAILED: master printed %zu \"plistout(\" records (want %zu) and %zu stop lines (want "
          "%d)\n",
          results, expected, kills, bench::kWorkers);
      failed = true;
      r.ok = false;
    }
  }
  return r;
}

Run run_baseline(const benchvm::Env& env = {}) {
  return run({cfg.bin + "/baseline_master"}, env, "phases");
}
// The bare farm linked like the master (libpvm3 built in), with its own worker.
Run run_baseline_linked() {
  return run({cfg.bin + "/baseline_master_linked"}, {{"BENCH_WORKER", "baseline_worker_linked"}},
             "phases");
}
// A run with a second, warm pass of the queue; its "wall" item is the wall
// time of the process without that extra pass.
Run run_warm(const std::vector<std::string>& argv, const benchvm::Env& env) {
  Run r = run(argv, env, "phases");
  if (r.ok) r.values["wall"] = r.ms * 1000.0 - r.values["warm"];
  return r;
}
// The baselines and the library master with the warm pass; the bare farm
// linked like the master with `worker`, and with `passes` warm passes when
// given (their median is warm_median; "wall" then leaves out the first only).
Run run_baseline_warm(const benchvm::Env& env = {}) {
  return run_warm({cfg.bin + "/baseline_master", "warm"}, env);
}
Run run_linked_warm(const char* worker, const std::string& passes = {}) {
  std::vector<std::string> argv{cfg.bin + "/baseline_master_linked", "warm"};
  if (!passes.empty()) argv.push_back(passes);
  return run_warm(argv, {{"BENCH_WORKER", worker}});
}
Run run_phases_warm(const benchvm::Env& env = {}) {
  return run_warm({cfg.bin + "/bench_master", "phases", "warm"}, env);
}

bool selected(const char* section) {
  return cfg.only.find(section) != std::string::npos;
}

// Three programs in every round, in all six orders in turn: the master, the
// bare farm as a program on libpvm3 is usually linked (shared libpvm3), and
// the bare farm linked like the master. Each ratio is the median of the
// per-round ratios.
void whole_run() {
  std::printf("\n== Whole run: master vs bare-PVM baseline farm (%d interleaved rounds)\n",
              cfg.pairs);
  std::vector<double> a;
  std::vector<double> b;
  std::vector<double> c;
  std::vector<double> ratio;
  std::vector<double> ratio_linked;
  std::vector<double> bq;
  static constexpr int kOrders[6][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1},
                                        {2, 1, 0}, {1, 0, 2}, {0, 2, 1}};
  for (int i = 0; i < cfg.pairs; ++i) {
    Run r[3];
    for (const int which : kOrders[i % 6]) {
      r[which] = which == 0   ? run_master(i == 0)
                 : which == 1 ? run_baseline()
                              : run_baseline_linked();
      if (!r[which].ok) return;
    }
    a.push_back(r[0].ms);
    b.push_back(r[1].ms);
    c.push_back(r[2].ms);
    ratio.push_back(r[0].ms / r[1].ms);
    ratio_linked.push_back(r[0].ms / r[2].ms);
    bq.push_back(r[1].values["queue"]);
  }
  const double ma = median(a);
  const double mb = median(b);
  const double mc = median(c);
  const double mr = median(ratio);
  const double ml = median(ratio_linked);
  std::printf("  %-44s %9s %9s %9s %12s\n", "", "median ms", "min ms", "max ms", "per job us");
  std::printf("  %-44s %9.2f %9.2f %9.2f %12.1f\n", "master (whole process)", ma, min_of(a),
              max_of(a), ma * 1000.0 / bench::kPopulation);
  std::printf("  %-44s %9.2f %9.2f %9.2f %12.1f\n", "baseline farm (whole process)", mb, min_of(b),
              max_of(b), mb * 1000.0 / bench::kPopulation);
  std::printf("  %-44s %9.2f %9.2f %9.2f %12.1f\n", "baseline farm, libpvm3 built in", mc,
              min_of(c), max_of(c), mc * 1000.0 / bench::kPopulation);
  std::printf("  %-44s %9.2f %9s %9s %12.1f\n", "baseline job queue alone", median(bq) / 1000.0, "",
              "", median(bq) / bench::kPopulation);
  std::printf(
      "  ratio master/baseline, median of rounds: %.3f (min %.3f, max %.3f); target <= 1.05: %s\n",
      mr, min_of(ratio), max_of(ratio), mr <= 1.05 ? "met" : "NOT met");
  std::printf(
      "  ratio master/baseline linked alike, median of rounds: %.3f (min %.3f, max %.3f); "
      "target <= 1.05: %s\n",
      ml, min_of(ratio_linked), max_of(ratio_linked), ml <= 1.05 ? "met" : "NOT met");
}

// Median of one item over runs (0 where a run lacks it).
double median_of(const std::vector<Values>& runs, const char* key) {
  std::vector<double> v;
  for (const auto& r : runs) v.push_back(r.count(key) ? r.at(key) : 0.0);
  return median(v);
}

// One row of the phase table: the library master, the bare master with the
// library worker, the bare farm, and the differences (master's and worker's
// share of what the library adds).
void print_phase_row(const char* name, const std::vector<Values>& lib,
                     const std::vector<Values>& mixed, const std::vector<Values>& raw,
                     const char* key) {
  const double l = median_of(lib, key);
  const double m = median_of(mixed, key);
  const double r = median_of(raw, key);
  std::printf("  %-40s %9.0f %9.0f %9.0f %9.0f %9.0f\n", name, l, m, r, l - m, m - r);
}

void phases() {
  std::printf(
      "\n== Phase split: the master's steps on the library vs the bare farm linked alike (%d "
      "interleaved rounds)\n",
      cfg.phase_runs);
  // The bare farm here is linked like the master and its workers (libpvm3
  // built in), so that the link does not count as anybody's share.
  std::vector<Values> runs[3];  // library master; bare master + library worker; bare farm
  for (int i = 0; i < cfg.phase_runs; ++i) {
    for (int k = 0; k < 3; ++k) {
      const int v = (k + i) % 3;
      const Run r = v == 0   ? run_phases_warm()
                    : v == 1 ? run_linked_warm("torvo")
                             : run_linked_warm("baseline_worker_linked");
      if (!r.ok) return;
      runs[v].push_back(r.values);
    }
  }
  std::printf("  %-40s %9s %9s %9s %9s %9s\n", "median us", "library", "bare+libw", "bare PVM",
              "master's", "worker's");
  const std::pair<const char*, const char*> rows[] = {
      {"spawn 5 workers (x_sp_c; joins the VM)", "spawn"},
      {"task-id list (x_stids)", "tids"},
      {"job queue, 100 jobs, workers starting", "queue"},
      {"stop notices (x_skflg_c)", "stop"},
      {"printing: echo, plistin, plistout", "print"},
      {"the notices' wait for the daemon, at the end", "confirm"},
      {"inside main, total", "total"},
      {"whole process (wall)", "wall"},
      {"job queue again, workers up (warm)", "warm"},
  };
  for (const auto& [name, key] : rows) print_phase_row(name, runs[0], runs[1], runs[2], key);
  std::printf(
      "  (bare+libw: the bare master with the library's worker; master's = library - "
      "bare+libw, worker's = bare+libw - bare PVM)\n");
  std::printf("  per job, warm queue: library %.1f us, bare+libw %.1f us, bare PVM %.1f us\n",
              median_of(runs[0], "warm") / bench::kPopulation,
              median_of(runs[1], "warm") / bench::kPopulation,
              median_of(runs[2], "warm") / bench::kPopulation);
  if (!runs[0].empty() && runs[0].front().count("records")) {
    std::printf("  records printed per run: %.0f\n", runs[0].front().at("records"));
  }
}

// Where the stop notices' wait for the daemon goes: right after the notices
// (BENCH_NOTICE_WAIT=early), or at the end of the process after the
// printing, as the master does.
void notice() {
  std::printf(
      "\n== Stop notices' wait for the daemon: right after the notices vs at the end (%d "
      "interleaved rounds)\n",
      cfg.phase_runs);
  std::vector<Values> runs[2];  // early; at the end
  const benchvm::Env early{{"BENCH_NOTICE_WAIT", "early"}};
  for (int i = 0; i < cfg.phase_runs; ++i) {
    for (int k = 0; k < 2; ++k) {
      const int v = (k + i) % 2;
      const Run r =
          run({cfg.bin + "/bench_master", "phases"}, v == 0 ? early : benchvm::Env{}, "phases");
      if (!r.ok) return;
      Values values = r.values;
      values["wall"] = r.ms * 1000.0;
      values["stop+confirm"] = values["stop"] + values["confirm"];
      runs[v].push_back(values);
    }
  }
  std::printf("  %-40s %12s %12s\n", "median us", "after them", "at the end");
  const std::pair<const char*, const char*> rows[] = {
      {"stop notices (x_skflg_c)", "stop"}, {"printing, after the notices", "print"},
      {"wait at the end", "confirm"},       {"notices and their wait", "stop+confirm"},
      {"inside main, total", "total"},      {"whole process (wall)", "wall"},
  };
  for (const auto& [name, key] : rows) {
    std::printf("  %-40s %12.0f %12.0f\n", name, median_of(runs[0], key), median_of(runs[1], key));
  }
}

void route() {
  std::printf(
      "\n== Route: default (via pvmd) vs direct task-to-task links (%d runs each, rotated)\n",
      cfg.phase_runs);
  const benchvm::Env direct{{"BENCH_ROUTE", "direct"}};
  std::vector<Values> runs[4];
  const int first = cfg.running_vm ? 2 : 0;
  for (int i = 0; i < cfg.phase_runs; ++i) {
    for (int k = first; k < 4; ++k) {
      const int v = first + (k - first + i) % (4 - first);
      const benchvm::Env env = v % 2 == 1 ? direct : benchvm::Env{};
      const Run r = v < 2 ? run_baseline_warm(env) : run_phases_warm(env);
      if (!r.ok) return;
      runs[v].push_back(r.values);
    }
  }
  const char* names[4] = {"baseline, default route", "baseline, direct route",
                          "library master, default route", "library master, direct route"};
  std::printf("  %-32s %10s %10s %10s %10s %12s\n", "median", "process ms", "spawn ms", "queue ms",
              "warm ms", "warm/job us");
  for (int v = first; v < 4; ++v) {
    std::printf("  %-32s %10.2f %10.2f %10.2f %10.2f %12.1f\n", names[v],
                median_of(runs[v], "wall") / 1000.0, median_of(runs[v], "spawn") / 1000.0,
                median_of(runs[v], "queue") / 1000.0, median_of(runs[v], "warm") / 1000.0,
                median_of(runs[v], "warm") / bench::kPopulation);
  }
  for (int v = first; v < 4; v += 2) {
    std::printf("  direct/default, %s: process %.3f, queue %.3f, warm queue %.3f\n",
                v == 0 ? "baseline" : "library master",
                median_of(runs[v + 1], "wall") / median_of(runs[v], "wall"),
                median_of(runs[v + 1], "queue") / median_of(runs[v], "queue"),
                median_of(runs[v + 1], "warm") / median_of(runs[v], "warm"));
  }
}

// The load-balance mixes with work units of `unit_us`.
void balance_at(double unit_us) {
  std::printf("\n== Load balance: 100 jobs, 5 workers, unit %.0f us (%d runs per mix, medians)\n",
              unit_us, cfg.balance_runs);
  struct Mix {
    const char* name;
    const char* dist;
    const char* skew;
  };
  const Mix mixes[] = {
      {"varied 2..20 units, equal members", "varied", "0"},
      {"varied, member k 1+0.5k times slower", "varied", "0.5"},
      {"4 units, every 20th job 40 units", "fewlong", "0"},
  };
  std::printf("  %-38s %8s %8s %8s %8s %8s %8s %8s\n", "mix", "ideal", "greedy", "queue", "eff",
              "q/greedy", "slices", "eff");
  const std::string unit = std::to_string(unit_us);
  double varied_eff = 0.0;
  for (const Mix& m : mixes) {
    std::vector<Values> runs;
    for (int i = 0; i < cfg.balance_runs; ++i) {
      const Run r =
          run({cfg.bin + "/bench_master", "balance", unit, m.skew, m.dist}, {}, "balance");
      if (!r.ok) return;
      runs.push_back(r.values);
    }
    const double ideal = median_of(runs, "ideal");
    const double greedy = median_of(runs, "greedy");
    const double q = median_of(runs, "queue");
    const double sl = median_of(runs, "slices");
    if (&m == &mixes[0]) varied_eff = ideal / q;
    std::printf("  %-38s %8.1f %8.1f %8.1f %8.3f %8.3f %8.1f %8.3f\n", m.name, ideal / 1000.0,
                greedy / 1000.0, q / 1000.0, ideal / q, greedy / q, sl / 1000.0, ideal / sl);
  }
  std::printf(
      "  (ms; eff = ideal/makespan; greedy = a queue without overhead, same job order; "
      "q/greedy = greedy/queue)\n");
  std::printf("  target: job-queue efficiency >= 0.95 with varied job times (first row): %s\n",
              varied_eff >= 0.95 ? "met" : "NOT met");
}

void balance() {
  for (double unit_us : cfg.units_us) balance_at(unit_us);
}

// The master's aids for long runs, all on, against none of them.
void long_run_aids() {
  std::printf(
      "\n== Long-run aids: master with --joblog, --journal and --progress vs without (%d "
      "interleaved pairs)\n",
      cfg.pairs);
  const std::string journal = cfg.run_dir + "/bench.journal";
  const std::vector<std::string> aids{"--joblog", cfg.run_dir + "/bench.joblog", "--journal",
                                      journal, "--progress"};
  std::vector<double> a;
  std::vector<double> b;
  std::vector<double> ratio;
  for (int i = 0; i < cfg.pairs; ++i) {
    std::error_code ec;
    fs::remove(journal, ec);  // else the run would resume from it
    Run ra;
    Run rb;
    if (i % 2 == 0) {
      ra = run_master(i == 0, aids);
      rb = run_master(false);
    } else {
      rb = run_master(false);
      ra = run_master(false, aids);
    }
    if (!ra.ok || !rb.ok) return;
    a.push_back(ra.ms);
    b.push_back(rb.ms);
    ratio.push_back(ra.ms / rb.ms);
  }
  std::printf("  %-44s %9s %9s %9s\n", "", "median ms", "min ms", "max ms");
  std::printf("  %-44s %9.2f %9.2f %9.2f\n", "master --joblog --journal --progress", median(a),
              min_of(a), max_of(a));
  std::printf("  %-44s %9.2f %9.2f %9.2f\n", "master", median(b), min_of(b), max_of(b));
  const double mr = median(ratio);
  std::printf(
      "  ratio with/without, median of pairs: %.3f (min %.3f, max %.3f); target <= 1.03: %s\n", mr,
      min_of(ratio), max_of(ratio), mr <= 1.03 ? "met" : "NOT met");
}

// The tail of a run with one slow member (member 2 takes 10 times as long,
// as on a slow or overloaded host): the real master as it is, with
// --straggler 3 (a second copy of a straggling job on an idle worker), and
// with --job-timeout (the slow worker killed and its job handed on), the
// timeout set to 5 times the mean job length (in the smoke run a floor of
// seconds, which no job reaches).
void tail() {
  std::printf(
      "\n== Tail with a slow member: 100 jobs of %.0f us per unit, member 2 10x slower "
      "(%d runs each, medians)\n",
      cfg.tail_unit_us, cfg.tail_runs);
  const std::string unit = std::to_string(cfg.tail_unit_us);
  // A job's length is its first value (a temperature, 1750 to 4000) in units.
  const double mean_job_ms = 2875.0 * cfg.tail_unit_us / 1000.0;
  const double timeout_s =
      std::max(cfg.tail_timeout_factor * mean_job_ms / 1000.0, cfg.tail_timeout_floor_s);
  const std::string timeout = std::to_string(timeout_s);
  char timeout_name[80];
  std::snprintf(timeout_name, sizeof timeout_name, "master --job-timeout %.2f s (kill, requeue)",
                timeout_s);
  const benchvm::Env env = {
      {"BENCH_TORVO_DELAY_US", unit},
      {"BENCH_TORVO_SLOW_MEMBER", "2"},
      {"BENCH_TORVO_SLOW_FACTOR", "10"},
      {"PVM_EXPORT", "BENCH_TORVO_DELAY_US:BENCH_TORVO_SLOW_MEMBER:BENCH_TORVO_SLOW_FACTOR"}};
  struct Variant {
    const char* name;
    std::vector<std::string> args;
  };
  const Variant variants[] = {
      {"master (waits for the slow member)", {}},
      {"master --straggler 3 (copy on an idle worker)", {"--straggler", "3"}},
      {timeout_name, {"--job-timeout", timeout}},
  };
  std::printf("  %-48s %9s %9s %9s\n", "", "median ms", "min ms", "max ms");
  double plain = 0.0;
  for (const Variant& v : variants) {
    std::vector<double> ms;
    for (int i = 0; i < cfg.tail_runs; ++i) {
      std::vector<std::string> argv{cfg.master};
      argv.insert(argv.end(), v.args.begin(), v.args.end());
      const Run r = run(argv, env, nullptr);
      if (!r.ok) return;
      ms.push_back(r.ms);
    }
    if (plain == 0.0) plain = median(ms);
    std::printf("  %-48s %9.1f %9.1f %9.1f  (%.2f of the first)\n", v.name, median(ms), min_of(ms),
                max_of(ms), median(ms) / plain);
  }
  // All work at full speed spread over the five workers, and over the four
  // fast ones.
  const double work_ms = bench::kPopulation * mean_job_ms;
  std::printf("  (ideal: %.0f ms on five equal workers, %.0f ms on the four fast ones)\n",
              work_ms / bench::kWorkers, work_ms / (bench::kWorkers - 1));
}

// The pool of workers (communicate/pool.h): one evaluation of 100 jobs on
// a warm pool against the bare libpvm3 loop's warm pass over the same jobs,
// both in process and driving the same workers (the library's benchmark
// worker), and also against the bare farm with its own worker; then 10
// generations on one pool against 10 runs of the master.
void pool_section() {
  const int passes = cfg.pairs <= 1 ? 2 : 50;  // warm evaluations per run
  std::printf(
      "\n== Pool: a warm evaluation of 100 jobs vs the bare libpvm3 loop's (%d rounds of %d "
      "evaluations)\n",
      cfg.phase_runs, passes);
  const std::string n = std::to_string(passes);
  std::vector<double> pool_warm;
  std::vector<double> bare_warm;
  std::vector<double> own_warm;
  std::vector<double> ratio;
  std::vector<double> ratio_own;
  for (int i = 0; i < cfg.phase_runs; ++i) {
    Run r[3];
    for (int k = 0; k < 3; ++k) {
      const int v = (k + i) % 3;
      r[v] = v == 0   ? run({cfg.bin + "/pool_bench", "warm", n}, {}, "pool")
             : v == 1 ? run_linked_warm("torvo", n)
                      : run_linked_warm("baseline_worker_linked", n);
      if (!r[v].ok) return;
    }
    pool_warm.push_back(r[0].values["warm"]);
    bare_warm.push_back(r[1].values["warm_median"]);
    own_warm.push_back(r[2].values["warm_median"]);
    ratio.push_back(r[0].values["warm"] / r[1].values["warm_median"]);
    ratio_own.push_back(r[0].values["warm"] / r[2].values["warm_median"]);
  }
  std::printf("  %-52s %10s %10s %10s\n", "one warm evaluation, us", "median", "min", "max");
  std::printf("  %-52s %10.0f %10.0f %10.0f\n", "pool_evaluate (library worker)", median(pool_warm),
              min_of(pool_warm), max_of(pool_warm));
  std::printf("  %-52s %10.0f %10.0f %10.0f\n", "bare libpvm3 loop, the same library worker",
              median(bare_warm), min_of(bare_warm), max_of(bare_warm));
  std::printf("  %-52s %10.0f %10.0f %10.0f\n", "bare libpvm3 loop, bare worker", median(own_warm),
              min_of(own_warm), max_of(own_warm));
  const double mr = median(ratio);
  std::printf(
      "  ratio pool/bare loop, same workers, median of rounds: %.3f (min %.3f, max %.3f); target "
      "<= 1.05: %s\n",
      mr, min_of(ratio), max_of(ratio), mr <= 1.05 ? "met" : "NOT met");
  std::printf("  ratio pool/bare farm with its own worker: %.3f (min %.3f, max %.3f)\n",
              median(ratio_own), min_of(ratio_own), max_of(ratio_own));

  constexpr int kGenerations = 10;
  std::printf("\n== Pool: %d generations of 100 on one pool vs %d runs of the master (%d rounds)\n",
              kGenerations, kGenerations, cfg.phase_runs);
  std::vector<double> pool_ms;
  std::vector<double> master_ms;
  std::vector<double> gen_ratio;
  std::vector<Values> pool_phases;
  std::vector<Values> master_phases;
  for (int i = 0; i < cfg.phase_runs; ++i) {
    double masters = 0.0;
    Run p;
    for (int k = 0; k < 2; ++k) {
      if ((k + i) % 2 == 0) {
        p = run({cfg.bin + "/pool_bench", "generations", std::to_string(kGenerations)}, {},
                "generations");
        if (!p.ok) return;
      } else {
        for (int g = 0; g < kGenerations; ++g) {
          const Run m = run_master(i == 0 && g == 0);
          if (!m.ok) return;
          masters += m.ms;
        }
      }
    }
    const Run phases = run({cfg.bin + "/bench_master", "phases"}, {}, "phases");
    if (!phases.ok) return;
    pool_ms.push_back(p.ms);
    master_ms.push_back(masters);
    gen_ratio.push_back(p.ms / masters);
    pool_phases.push_back(p.values);
    master_phases.push_back(phases.values);
  }
  std::printf("  %-52s %10s %10s %10s\n", "whole processes, ms", "median", "min", "max");
  std::printf("  %-52s %10.2f %10.2f %10.2f\n", "one pool, 10 evaluations (pool_bench)",
              median(pool_ms), min_of(pool_ms), max_of(pool_ms));
  std::printf("  %-52s %10.2f %10.2f %10.2f\n", "10 runs of the master", median(master_ms),
              min_of(master_ms), max_of(master_ms));
  std::printf("  ratio pool/master runs, median of rounds: %.3f (min %.3f, max %.3f)\n",
              median(gen_ratio), min_of(gen_ratio), max_of(gen_ratio));
  std::printf(
      "  where the time goes, median us: pool open %.0f, 10 evaluations %.0f, close %.0f;\n",
      median_of(pool_phases, "open"), median_of(pool_phases, "evals"),
      median_of(pool_phases, "close"));
  std::printf(
      "  one master run (bench_master phases): spawn %.0f, tids %.0f, queue %.0f, stop %.0f, "
      "printing %.0f, wait at the end %.0f, inside main %.0f\n",
      median_of(master_phases, "spawn"), median_of(master_phases, "tids"),
      median_of(master_phases, "queue"), median_of(master_phases, "stop"),
      median_of(master_phases, "print"), median_of(master_phases, "confirm"),
      median_of(master_phases, "total"));
}

// The warm cost of a job, one interleaved run of every way to hand jobs
// out: the bare libpvm3 loop (the library's worker), the pool with the
// default route and with the direct route, the bare loop over direct links,
// the bare loop and the pool with chunks of 20 to workers on the serve
// loop, and a process pool without PVM (chunk_farm) with chunks of 20 and of 1. Each
// figure is the median over the rounds of one run's median of `passes`
// warm passes over the 100 jobs, divided by 100.
void per_job() {
  const int passes = cfg.pairs <= 1 ? 2 : 50;
  constexpr int kChunk = 20;
  std::printf(
      "\n== Per job, warm: routes and chunks (%d interleaved rounds of %d passes over 100 jobs)\n",
      cfg.phase_runs, passes);
  const std::string n = std::to_string(passes);
  const std::string chunk = std::to_string(kChunk);
  struct Variant {
    const char* name;
    std::vector<std::string> argv;
    benchvm::Env env;
    const char* head;
    const char* key;
  };
  const std::string linked = cfg.bin + "/baseline_master_linked";
  const std::vector<Variant> variants = {
      {"bare libpvm3 loop, library worker",
       {linked, "warm", n},
       {{"BENCH_WORKER", "torvo"}},
       "phases",
       "warm_median"},
      {"pool, default route", {cfg.bin + "/pool_bench", "warm", n}, {}, "pool", "warm"},
      {"pool, direct route",
       {cfg.bin + "/pool_bench", "warm", n},
       {{"BENCH_ROUTE", "direct"}},
       "pool",
       "warm"},
      {"bare libpvm3 loop, direct route",
       {linked, "warm", n},
       {{"BENCH_WORKER", "torvo"}, {"BENCH_ROUTE", "direct"}},
       "phases",
       "warm_median"},
      {"bare loop, chunks of 20, serve loop",
       {linked, "warm", n},
       {{"BENCH_WORKER", "serve_torvo"}, {"BENCH_CHUNK", chunk}},
       "phases",
       "warm_median"},
      {"bare loop, chunks of 20, direct route",
       {linked, "warm", n},
       {{"BENCH_WORKER", "serve_torvo"}, {"BENCH_CHUNK", chunk}, {"BENCH_ROUTE", "direct"}},
       "phases",
       "warm_median"},
      {"pool, chunks of 20, serve loop",
       {cfg.bin + "/pool_bench", "warm", n},
       {{"BENCH_PROGRAM", "serve_torvo"}, {"BENCH_CHUNK", chunk}},
       "pool",
       "warm"},
      {"pool, chunks of 20, serve loop, direct route",
       {cfg.bin + "/pool_bench", "warm", n},
       {{"BENCH_PROGRAM", "serve_torvo"}, {"BENCH_CHUNK", chunk}, {"BENCH_ROUTE", "direct"}},
       "pool",
       "warm"},
      {"process pool, chunks of 20 (no PVM)",
       {cfg.bin + "/chunk_farm", chunk, n},
       {},
       "chunkfarm",
       "warm_median"},
      {"process pool, single jobs (no PVM)",
       {cfg.bin + "/chunk_farm", "1", n},
       {},
       "chunkfarm",
       "warm_median"},
  };
  // The rows the targets compare.
  constexpr std::size_t kBare = 0, kPool = 1, kPoolDirect = 2, kPoolChunks = 6, kProcessChunks = 8;
  const std::size_t count = variants.size();
  std::vector<std::vector<double>> per(count);
  std::vector<double> direct_ratio;
  std::vector<double> pool_ratio;
  std::vector<double> chunk_ratio;
  for (int i = 0; i < cfg.phase_runs; ++i) {
    std::vector<double> round(count);
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t v = (k + static_cast<std::size_t>(i)) % count;
      const Run r = run(variants[v].argv, variants[v].env, variants[v].head);
      if (!r.ok) return;
      round[v] = r.values.at(variants[v].key) / bench::kPopulation;
      per[v].push_back(round[v]);
    }
    direct_ratio.push_back(round[kPoolDirect] / round[kPool]);
    pool_ratio.push_back(round[kPool] / round[kBare]);
    chunk_ratio.push_back(round[kPoolChunks] / round[kProcessChunks]);
  }
  std::printf("  %-44s %10s %10s %10s\n", "warm, us per job", "median", "min", "max");
  for (std::size_t v = 0; v < count; ++v) {
    std::printf("  %-44s %10.1f %10.1f %10.1f\n", variants[v].name, median(per[v]), min_of(per[v]),
                max_of(per[v]));
  }
  const double dr = median(direct_ratio);
  const double pr = median(pool_ratio);
  std::printf(
      "  pool direct/default, median of rounds: %.3f (min %.3f, max %.3f); target <= 0.6: %s\n", dr,
      min_of(direct_ratio), max_of(direct_ratio), dr <= 0.6 ? "met" : "NOT met");
  std::printf("  pool/bare loop, median of rounds: %.3f (min %.3f, max %.3f); target <= 1.03: %s\n",
              pr, min_of(pool_ratio), max_of(pool_ratio), pr <= 1.03 ? "met" : "NOT met");
  const double cr = median(chunk_ratio);
  std::printf(
      "  pool chunks/process pool chunks, median of rounds: %.3f (min %.3f, max %.3f); "
      "target <= 1: %s\n",
      cr, min_of(chunk_ratio), max_of(chunk_ratio), cr <= 1.0 ? "met" : "NOT met");
}

// The status page's cost: the pool's warm pass with a page on and a client
// asking for /api/status once a second, against the same without, the two
// in turn; a run takes some 5 s so that the client asks several times.
void status_page() {
  const int passes = cfg.pairs <= 1 ? 2 : 500;
  std::printf(
      "\n== Per job, warm: the status page (%d interleaved rounds of %d passes over 100 jobs)\n",
      cfg.phase_runs, passes);
  const std::vector<std::string> argv = {cfg.bin + "/pool_bench", "warm", std::to_string(passes)};
  const benchvm::Env on{{"BENCH_STATUS", "127.0.0.1:0"}};
  std::vector<double> off_us;
  std::vector<double> on_us;
  std::vector<double> ratio;
  for (int i = 0; i < cfg.phase_runs; ++i) {
    double round[2] = {0.0, 0.0};
    for (int k = 0; k < 2; ++k) {
      const int v = (k + i) % 2;
      const Run r = run(argv, v == 1 ? on : benchvm::Env{}, "pool");
      if (!r.ok) return;
      round[v] = r.values.at("warm") / bench::kPopulation;
    }
    off_us.push_back(round[0]);
    on_us.push_back(round[1]);
    ratio.push_back(round[1] / round[0]);
  }
  std::printf("  %-44s %10s %10s %10s\n", "warm, us per job", "median", "min", "max");
  std::printf("  %-44s %10.1f %10.1f %10.1f\n", "pool, no status page", median(off_us),
              min_of(off_us), max_of(off_us));
  std::printf("  %-44s %10.1f %10.1f %10.1f\n", "pool, status page polled once a second",
              median(on_us), min_of(on_us), max_of(on_us));
  const double r = median(ratio);
  std::printf("  page on/off, median of rounds: %.3f (min %.3f, max %.3f); target <= 1.02: %s\n", r,
              min_of(ratio), max_of(ratio), r <= 1.02 ? "met" : "NOT met");
}

void run_sections() {
  if (selected("whole")) whole_run();
  if (selected("phases")) phases();
  if (selected("notice")) notice();
  if (selected("route")) route();
  if (selected("balance")) balance();
  if (selected("longrun")) long_run_aids();
  if (selected("tail")) tail();
  if (selected("pool")) pool_section();
  if (selected("perjob")) per_job();
  if (selected("statuspage")) status_page();
}

std::string value_after(int& i, int argc, char** argv) {
  if (i + 1 >= argc) {
    std::fprintf(stderr, "farm_bench: %s needs a value\n", argv[i]);
    std::exit(64);
  }
  return argv[++i];
}

}  // namespace

int main(int argc, char** argv) {
  cfg.bin = fs::absolute(fs::path(argv[0])).parent_path().string();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--bin") {
      cfg.bin = value_after(i, argc, argv);
    } else if (a == "--master") {
      cfg.master = value_after(i, argc, argv);
    } else if (a == "--workers") {
      cfg.workers = value_after(i, argc, argv);
    } else if (a == "--pairs") {
      cfg.pairs = std::atoi(value_after(i, argc, argv).c_str());
      cfg.phase_runs = std::max(1, cfg.pairs * 2 / 3);
    } else if (a == "--only") {
      cfg.only = value_after(i, argc, argv);
    } else if (a == "--unit") {
      cfg.units_us = {std::strtod(value_after(i, argc, argv).c_str(), nullptr)};
    } else if (a == "--running-vm") {
      cfg.running_vm = true;
    } else if (a == "--smoke") {
      cfg.pairs = 1;
      cfg.phase_runs = 1;
      cfg.balance_runs = 1;
      cfg.units_us = {50.0};
      cfg.tail_unit_us = 10.0;
      cfg.tail_runs = 1;
      cfg.tail_timeout_floor_s = 10.0;
      cfg.limit = std::chrono::seconds(20);
    } else {
      std::fprintf(stderr,
                   "usage: farm_bench [--bin DIR] [--master PATH] [--workers DIR] [--pairs N] "
                   "[--only whole,phases,notice,route,balance,longrun,tail,pool,perjob,statuspage] "
                   "[--unit US] "
                   "[--smoke] "
                   "[--running-vm]\n");
      return 64;
    }
  }
  // The programs run in the run directory: a relative --bin must not be taken there.
  cfg.bin = fs::absolute(cfg.bin).string();
  if (cfg.master.empty()) cfg.master = cfg.bin + "/master";
  if (cfg.workers.empty()) cfg.workers = cfg.bin + "/benchworkers";
  cfg.master = fs::absolute(cfg.master).string();
  cfg.workers = fs::absolute(cfg.workers).string();

  // Declared before the virtual machine, so removed after it has halted.
  const test_support::TempDir run_dir("farmbench");
  cfg.run_dir = run_dir.path();
  bench::population().write(cfg.run_dir);
  std::printf("farm_bench: population %d, %d workers; master %s; workers from %s\n",
              bench::kPopulation, bench::kWorkers, cfg.master.c_str(), cfg.workers.c_str());
  if (cfg.running_vm) {
    std::printf("farm_bench: on the running virtual machine (PVM_TMP=%s), %s\n",
                std::getenv("PVM_TMP") != nullptr ? std::getenv("PVM_TMP") : "/tmp",
                "its hosts in the order of its host list");
    run_sections();
  } else {
    // The workers work in a directory of their own, as on a cluster, so that
    // the records they write before they open a file of their own (fort.1)
    // do not land in the master's fort.1.
    const std::string workers_dir = cfg.run_dir + "/workers";
    fs::create_directory(workers_dir);
    // The workers on the serve loop open a task output file ($TORVO_OUT).
    test_support::PrivateVm vm(
        test_support::VmOptions{cfg.workers, workers_dir, {{"TORVO_OUT", cfg.run_dir + "/out"}}});
    if (!vm.ok()) {
      std::printf("farm_bench: %s\n", vm.error().c_str());
      failed = true;
    } else {
      std::printf("farm_bench: private one-host virtual machine\n");
      run_sections();
    }
  }
  std::fflush(stdout);
  return failed ? 1 : 0;
}
