#include "driver/subq.h"

#include "communicate/pool.h"
#include "communicate/vm.h"
#include "driver/run_stop.h"
#include "records/channels.h"

namespace driver {

std::optional<std::string> subq(std::int32_t ipopsize, std::int32_t nin, std::int32_t& nout,
                                const communicate::ValueBuffer& plistin,
                                communicate::ValueBuffer& plistout) {
  communicate::PoolStatus status = communicate::pool_start();
  // No host found the worker program: refused as a wrong command line is.
  if (!status && communicate::worker_program_found_nowhere()) refuse_run(status.message);
  if (!status) {
    warn(status.message);
    communicate::stop(communicate::kErrorExit);
  }
  std::int32_t per_individual = 0;
  status = communicate::pool_evaluate(plistin.from(1, nin * ipopsize), ipopsize, nin,
                                      plistout.values, per_individual);
  if (!status) stop_evaluation(status);
  nout = per_individual;
  const std::int32_t members = communicate::pool_members();
  status = communicate::pool_close();
  for (std::int32_t i = 0; i < members; ++i) {
    records::print(records::kStdout, "Kill notice from proc =", i, " has been sent!");
  }
  if (!status) return status.message;
  return std::nullopt;
}

}  // namespace driver
