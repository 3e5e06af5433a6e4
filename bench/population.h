// The benchmark population: 100 individuals of 10 zones, 20 values each.
//
// population() describes it (testing/population.h writes its seq_d.in and
// seq_t.in: a full table of 10 entries and one index record per
// individual); plistin_value() gives the value that the master assembles
// from them at a 1-based position of its parameter list (temperature and
// density of every zone in turn). The same numbers feed the real master
// (through the files) and the benchmark programs (directly), so both print
// and send the same values.
#pragma once

#include <cstddef>
#include <vector>

#include "testing/population.h"

namespace bench {

inline constexpr int kPopulation = 100;  // individuals, jobs of one run
inline constexpr int kValuesPerJob = test_support::Population::kValues;
inline constexpr int kWorkers = 5;  // worker tasks of the farm

inline const test_support::Population& population() {
  static const test_support::Population described(
      kPopulation, {.density = [](int i) { return 0.125 * i * i + 0.01; },
                    .temperature = [](int i) { return 1500.0 + 250.0 * i; },
                    .density_index = [](int p, int z) { return (p * 3 + z * 7) % 10 + 1; },
                    .temperature_index = [](int p, int z) { return (p * 5 + z) % 10 + 1; }});
  return described;
}

// Value at position k (1-based) of the parameter list.
inline double plistin_value(int k) {
  static const std::vector<double> list = population().parameter_list();
  return list[static_cast<std::size_t>(k - 1)];
}

}  // namespace bench
