// serve_cpp_worker: a worker in C++ on the serve loop (communicate::serve
// with a callable), for the tests of the loop with serve_master: every
// value v of a job gives 2v; a job whose first value is -1 makes the model
// throw, which ends the worker.
#include <span>
#include <stdexcept>

#include "communicate/communicate.h"

int main() {
  auto model = [](std::span<const double> job, std::span<double> result) -> std::int32_t {
    if (!job.empty() && job[0] == -1.0) throw std::runtime_error("a job of -1");
    for (std::size_t i = 0; i < job.size(); ++i) result[i] = 2.0 * job[i];
    return static_cast<std::int32_t>(job.size());
  };
  communicate::serve(model);
}
