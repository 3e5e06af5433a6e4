// Benchmark worker on the serve loop (communicate::serve), installed as
// bin/benchworkers/serve_torvo: answers every job with its own values, as
// the benchmark torvo does, single jobs and chunks alike.
#include <algorithm>
#include <span>

#include "communicate/communicate.h"

int main() {
  communicate::serve([](std::span<const double> job, std::span<double> result) {
    std::copy(job.begin(), job.end(), result.begin());
    return static_cast<std::int32_t>(job.size());
  });
}
