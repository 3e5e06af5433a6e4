// es: a small evolution strategy in C++ on the communicate library's pool
// of workers (communicate/pool.h, the class Pool), with the example worker
// torvo: it looks for the temperatures and densities of 10 zones of helium
// whose pressures and energies meet a target profile.
//
//   es [--vm | --hostfile FILE] [WORKERS [JOURNAL]]
//                                (default 5 workers, no journal)
//
// --vm: a virtual machine of the pool's own, --hostfile FILE: its hosts
// (examples/masters/c/es.c says more).
//
// The same strategy, random numbers and arithmetic as es in C and Fortran
// (examples/masters/c/es.c says how it goes), so the three print the same
// digits, whatever the number of workers, and again after a kill when
// started with the same journal.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "communicate/pool.h"

namespace {

constexpr int kZones = 10;
constexpr int kValues = 2 * kZones;
constexpr int kIndividuals = 40;
constexpr int kParents = 8;
constexpr int kGenerations = 10;
constexpr std::array<double, 2> kLow = {100.0, 0.1};  // T in K, rho in g/cm^3
constexpr std::array<double, 2> kHigh = {5000.0, 12.0};

using Individual = std::array<double, kValues>;
using Population = std::array<Individual, kIndividuals>;

// The Park-Miller generator: x = 16807 x mod (2^31 - 1).
std::int64_t seed = 20261212;
double uniform() {
  seed = seed * 16807 % 2147483647;
  return static_cast<double>(seed) / 2147483647.0;
}

// The target: zone z (from 1) at 1e8 z Pa and 1e6 (11 - z) J/kg. The
// distance is the sum of the squared relative misses.
double distance(const Individual& result) {
  double sum = 0.0;
  for (int z = 1; z <= kZones; ++z) {
    const double p = 1.0e8 * z;
    const double e = 1.0e6 * (11 - z);
    const double dp = (result[2 * z - 2] - p) / p;
    const double de = (result[2 * z - 1] - e) / e;
    sum = sum + dp * dp + de * de;
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  communicate::PoolSettings settings;
  int arg = 1;
  if (arg < argc && std::string_view(argv[arg]) == "--vm") {
    settings.vm = communicate::PoolVm::private_vm;
    ++arg;
  } else if (arg + 1 < argc && std::string_view(argv[arg]) == "--hostfile") {
    settings.hostfile = argv[arg + 1];
    arg += 2;
  }
  if (arg < argc) settings.workers = std::atoi(argv[arg]);
  if (arg + 1 < argc) settings.journal = argv[arg + 1];
  communicate::Pool pool;  // closed when main returns
  if (const auto status = pool.open(settings); !status) {
    std::fprintf(stderr, "es: %s\n", status.message().c_str());
    return 1;
  }
  static Population population;
  static Population results;
  std::array<double, kIndividuals> fitness{};
  std::array<int, kIndividuals> order{};
  double step = 0.25;
  for (Individual& individual : population) {
    for (int v = 0; v < kValues; ++v) {
      individual[v] = kLow[v % 2] + uniform() * (kHigh[v % 2] - kLow[v % 2]);
    }
  }
  for (int g = 1; g <= kGenerations; ++g) {
    std::int32_t m = 0;
    const auto status = pool.evaluate({population[0].data(), kIndividuals * kValues}, kIndividuals,
                                      kValues, {results[0].data(), kIndividuals * kValues}, 0, m);
    if (!status || m != kValues) {
      std::fprintf(stderr, "es: generation %d: %s\n", g, status.message().c_str());
      return 1;
    }
    // The individuals by distance, the lower index first among equals.
    for (int i = 0; i < kIndividuals; ++i) {
      fitness[i] = distance(results[i]);
      int at = i;
      while (at > 0 && fitness[order[at - 1]] > fitness[i]) {
        order[at] = order[at - 1];
        --at;
      }
      order[at] = i;
    }
    std::printf("generation %2d best %24.16E\n", g, fitness[order[0]]);
    if (g == kGenerations) break;
    // The parents go on; each gives children around it.
    Population next;
    for (int i = 0; i < kIndividuals; ++i) {
      const Individual& parent = population[order[i % kParents]];
      for (int v = 0; v < kValues; ++v) {
        double x = parent[v];
        if (i >= kParents) {
          x = x + step * (2.0 * uniform() - 1.0) * (kHigh[v % 2] - kLow[v % 2]);
          if (x < kLow[v % 2]) x = kLow[v % 2];
          if (x > kHigh[v % 2]) x = kHigh[v % 2];
        }
        next[i][v] = x;
      }
    }
    population = next;
    step = step * 0.7;
  }
  std::printf("best %24.16E\n", fitness[order[0]]);
  for (const double value : population[order[0]]) std::printf("%24.16E\n", value);
  if (const auto status = pool.close(); !status) {
    std::fprintf(stderr, "es: %s\n", status.message().c_str());
    return 1;
  }
  return 0;
}
