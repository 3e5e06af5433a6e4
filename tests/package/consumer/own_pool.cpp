// own_pool: a program of one's own on the installed library's pool
// (communicate/pool.h), with two pools open at once on a private virtual
// machine (this host, or the nodes of the Slurm allocation it runs in):
//
//   own_pool TORVO WORKER VALUES [TORVO_WORKERS]
//
// Pool "torvo" runs the program TORVO with TORVO_WORKERS workers (default
// 64), pool "own" runs WORKER (own_worker: value j of a result is 3 x_j +
// j, a negative first value crashes it) with 4 workers and the setting
// failed = return_failed. In order:
//   - 1000 individuals are submitted to "torvo";
//   - while they run, "own" evaluates 100 individuals, the 38th of which
//     (index 37) crashes every worker that takes it: it comes back failed
//     (NaN values), every other one with its exact values;
//   - the 1000 results of "torvo" are taken with wait, each by its id;
//   - "torvo" evaluates 5000 individuals;
//   - both pools close.
// Standard output: one line per step with its status name ("ok" ...), and
// at the end "all exact" or what was wrong. VALUES gets one line per
// individual of "torvo" (1000, then 5000): its 20 inputs and its results,
// every value in C's %a form, for a check against torvo's model. Exit
// status 0 when every step was ok and every check held.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "communicate/pool.h"

namespace {

using communicate::JobId;
using communicate::JobResult;
using communicate::Outcome;
using communicate::Pool;
using communicate::PoolSettings;
using communicate::Status;

constexpr std::int32_t kValues = 20;  // torvo: temperature and density of 10 zones
constexpr std::int32_t kOwnIndividuals = 100;
constexpr std::int32_t kOwnValues = 4;
constexpr std::int32_t kCrashing = 37;

bool all_good = true;

void step(const std::string& what, const Status& status) {
  std::printf("%s %s\n", what.c_str(), std::string(status.name()).c_str());
  if (!status) {
    std::fprintf(stderr, "own_pool: %s: %s\n", what.c_str(), status.message().c_str());
    all_good = false;
  }
}

void problem(const std::string& what) {
  std::fprintf(stderr, "own_pool: %s\n", what.c_str());
  all_good = false;
}

// n individuals for torvo from the Park-Miller sequence: temperatures in
// [100, 5000) K, densities in [0.1, 12) g/cm^3.
std::vector<double> torvo_inputs(std::int32_t n, std::int64_t& seed) {
  std::vector<double> inputs(static_cast<std::size_t>(n) * kValues);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    seed = seed * 16807 % 2147483647;
    const double u = static_cast<double>(seed) / 2147483647.0;
    inputs[i] = i % 2 == 0 ? 100.0 + 4900.0 * u : 0.1 + 11.9 * u;
  }
  return inputs;
}

void write_values(std::FILE* file, std::span<const double> inputs, std::span<const double> results,
                  std::int32_t n, std::int32_t m) {
  for (std::int32_t p = 0; p < n; ++p) {
    for (std::int32_t j = 0; j < kValues; ++j) std::fprintf(file, "%a ", inputs[p * kValues + j]);
    std::fprintf(file, "|");
    for (std::int32_t j = 0; j < m; ++j) std::fprintf(file, " %a", results[p * m + j]);
    std::fprintf(file, "\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: own_pool TORVO WORKER VALUES [TORVO_WORKERS]\n");
    return 2;
  }
  std::FILE* values = std::fopen(argv[3], "w");
  if (values == nullptr) {
    std::perror(argv[3]);
    return 1;
  }
  PoolSettings torvo_settings;
  torvo_settings.program = argv[1];
  torvo_settings.workers = argc > 4 ? std::atoi(argv[4]) : 64;
  torvo_settings.vm = communicate::PoolVm::private_vm;
  PoolSettings own_settings;
  own_settings.program = argv[2];
  own_settings.workers = 4;
  own_settings.vm = communicate::PoolVm::private_vm;
  own_settings.failed = communicate::FailedJobs::return_failed;

  Pool torvo;
  Pool own;
  step("open torvo", torvo.open(torvo_settings));
  step("open own", own.open(own_settings));
  if (!all_good) return 1;
  std::printf("workers %d %d\n", torvo.workers(), own.workers());

  std::int64_t seed = 20261213;
  const std::vector<double> first = torvo_inputs(1000, seed);
  JobId first_id = 0;
  step("submit torvo 1000", torvo.submit(first, 1000, kValues, first_id));

  // The own pool's generation, one individual of which crashes its worker.
  std::vector<double> own_inputs(kOwnIndividuals * kOwnValues);
  for (std::int32_t p = 0; p < kOwnIndividuals; ++p) {
    for (std::int32_t j = 0; j < kOwnValues; ++j) own_inputs[p * kOwnValues + j] = p + 0.25 * j;
  }
  own_inputs[kCrashing * kOwnValues] = -1.0;
  std::vector<double> own_results(own_inputs.size());
  std::vector<Outcome> outcomes(kOwnIndividuals);
  std::int32_t m = 0;
  step("evaluate own 100",
       own.evaluate(own_inputs, kOwnIndividuals, kOwnValues, own_results, 0, m, outcomes));
  std::string failed;
  std::int32_t exact = 0;
  for (std::int32_t p = 0; p < kOwnIndividuals; ++p) {
    if (outcomes[p] == Outcome::failed) {
      failed += (failed.empty() ? "" : ",") + std::to_string(p);
      if (!std::isnan(own_results[p * kOwnValues])) problem("a failed individual has values");
      continue;
    }
    bool same = m == kOwnValues;
    for (std::int32_t j = 0; same && j < kOwnValues; ++j) {
      same = own_results[p * kOwnValues + j] == 3.0 * own_inputs[p * kOwnValues + j] + j;
    }
    exact += same ? 1 : 0;
  }
  std::printf("own failed=%s exact=%d\n", failed.c_str(), exact);
  if (failed != std::to_string(kCrashing) || exact != kOwnIndividuals - 1) {
    problem("the own pool's generation is not one failed individual and the rest exact");
  }

  // The 1000 submitted to torvo, taken one by one, each put at its place.
  std::vector<double> first_results(static_cast<std::size_t>(1000) * kValues);
  std::vector<double> one(kValues);
  std::int32_t taken = 0;
  Status waited;
  while (taken < 1000) {
    JobResult result;
    waited = torvo.wait(-1.0, one, result);
    if (!waited) break;
    const JobId index = result.id - first_id;
    if (index < 0 || index >= 1000 || result.outcome != Outcome::done || result.m != kValues) {
      problem("wait: job " + std::to_string(result.id) + " is none of the 1000 or not done");
      continue;
    }
    std::copy(one.begin(), one.end(), first_results.begin() + index * kValues);
    ++taken;
  }
  step("wait torvo " + std::to_string(taken), waited);
  write_values(values, first, first_results, 1000, kValues);

  const std::vector<double> second = torvo_inputs(5000, seed);
  std::vector<double> second_results(second.size());
  step("evaluate torvo 5000", torvo.evaluate(second, 5000, kValues, second_results, 0, m));
  if (m != kValues) problem("torvo gave " + std::to_string(m) + " values");
  write_values(values, second, second_results, 5000, kValues);
  if (std::fclose(values) != 0) problem("the values file could not be written");

  step("close own", own.close());
  step("close torvo", torvo.close());
  std::printf("%s\n", all_good ? "all steps ok" : "something failed");
  return all_good ? 0 : 1;
}
