// pool_bench: the pool of workers (communicate/pool.h) timed from inside,
// on the public interface alone, with the benchmark population (100 jobs of
// 20 values) and 5 workers of the program "torvo" (the benchmark worker on
// the benchmark virtual machine's ep=).
//
//   pool_bench warm N         opens the pool, evaluates once to have every
//                             worker up, then N times more, each timed;
//                             stderr: "pool open=<us> first=<us>
//                             warm=<median us> warm_min=<us> close=<us>"
//   pool_bench generations N  opens the pool, evaluates N times, closes:
//                             what an optimiser's run of N generations
//                             costs; stderr: "generations open=<us>
//                             evals=<us> close=<us> total=<us>"
//
// BENCH_ROUTE=direct opens the pool with the direct route (route setting),
// BENCH_PROGRAM=<name> with another worker program than "torvo",
// BENCH_CHUNK=<n> with up to n jobs a message (chunk setting; workers on the
// serve loop, such as "serve_torvo", take them).
//
// Every evaluation's results are checked against its jobs (the benchmark
// worker answers with the job's own values). Exit status 0; 1 when the pool
// fails, with its message; 2 when a result is wrong.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "communicate/pool.h"
#include "population.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kValues = bench::kPopulation * bench::kValuesPerJob;

double micros(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

std::vector<double> inputs(kValues);
std::vector<double> results(kValues);

communicate::Pool pool;

void check(const communicate::Status& status) {
  if (status) return;
  std::fprintf(stderr, "pool_bench: %s\n", status.message().c_str());
  std::exit(1);
}

void evaluate() {
  std::int32_t m = 0;
  check(pool.evaluate(inputs, bench::kPopulation, bench::kValuesPerJob, results, 0, m));
  if (m != bench::kValuesPerJob || results != inputs) {
    std::fprintf(stderr, "pool_bench: results differ from the jobs\n");
    std::exit(2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 ||
      (std::strcmp(argv[1], "warm") != 0 && std::strcmp(argv[1], "generations") != 0)) {
    std::fprintf(stderr, "usage: pool_bench warm|generations N\n");
    return 64;
  }
  const bool warm = std::strcmp(argv[1], "warm") == 0;
  const int n = std::max(1, std::atoi(argv[2]));
  for (int k = 1; k <= kValues; ++k)
    inputs[static_cast<std::size_t>(k - 1)] = bench::plistin_value(k);
  communicate::PoolSettings settings;
  settings.workers = bench::kWorkers;
  const char* route = std::getenv("BENCH_ROUTE");
  if (route != nullptr && std::strcmp(route, "direct") == 0) {
    settings.route = communicate::PoolRoute::direct;
  }
  if (const char* program = std::getenv("BENCH_PROGRAM")) settings.program = program;
  if (const char* chunk = std::getenv("BENCH_CHUNK")) settings.chunk = std::atoi(chunk);

  const auto t0 = Clock::now();
  check(pool.open(settings));
  const auto t1 = Clock::now();
  if (!warm) {
    for (int i = 0; i < n; ++i) evaluate();
    const auto t2 = Clock::now();
    check(pool.close());
    const auto t3 = Clock::now();
    std::fprintf(stderr, "generations open=%.1f evals=%.1f close=%.1f total=%.1f\n", micros(t0, t1),
                 micros(t1, t2), micros(t2, t3), micros(t0, t3));
    return 0;
  }
  evaluate();
  const auto t2 = Clock::now();
  std::vector<double> times;
  for (int i = 0; i < n; ++i) {
    const auto a = Clock::now();
    evaluate();
    times.push_back(micros(a, Clock::now()));
  }
  const auto t3 = Clock::now();
  check(pool.close());
  const auto t4 = Clock::now();
  std::sort(times.begin(), times.end());
  std::fprintf(stderr, "pool open=%.1f first=%.1f warm=%.1f warm_min=%.1f close=%.1f\n",
               micros(t0, t1), micros(t1, t2), times[times.size() / 2], times.front(),
               micros(t3, t4));
  return 0;
}
