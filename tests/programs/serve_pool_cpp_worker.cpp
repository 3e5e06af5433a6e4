// serve_pool_cpp_worker: a worker in C++ on the serve loop
// (communicate::serve with a callable) that computes the jobs of the
// pool's test masters as worktest_worker does: a job's values are its delay
// in ms, its id and its result count c; the result is
// the id, 0, and then id * 1000 + k for k = 3 .. c.
#include <chrono>
#include <span>
#include <thread>

#include "communicate/communicate.h"

int main() {
  communicate::serve([](std::span<const double> job, std::span<double> result) -> std::int32_t {
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(job[0] * 1000.0)));
    const double id = job[1];
    const auto c = static_cast<std::size_t>(job[2]);
    for (std::size_t i = 0; i < c; ++i) {
      result[i] = i == 0 ? id : i == 1 ? 0.0 : id * 1000.0 + static_cast<double>(i + 1);
    }
    return static_cast<std::int32_t>(c);
  });
}
