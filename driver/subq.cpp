#include "driver/subq.h"

#include <string>
#include <string_view>

#include "communicate/pool.h"
#include "driver/exits.h"
#include "records/channels.h"

namespace driver {

void start_workers() {
  const communicate::PoolStatus status = communicate::pool_start();
  if (status) return;
  // No host found the worker program: refused as a wrong command line is,
  // in the words of the master's options.
  if (status.error == communicate::PoolError::program_not_found) {
    std::string text = status.message;
    constexpr std::string_view kLibraryWords = "give the program as an absolute path";
    if (const std::size_t at = text.find(kLibraryWords); at != std::string::npos) {
      text.replace(at, kLibraryWords.size(), "give an absolute path with -w");
    }
    refuse_run(text);
  }
  warn(status.message);
  communicate::stop(communicate::kErrorExit);
}

std::optional<std::string> subq(std::int32_t ipopsize, std::int32_t nin, std::int32_t& nout,
                                const communicate::ValueBuffer& plistin,
                                communicate::ValueBuffer& plistout) {
  std::int32_t per_individual = 0;
  communicate::PoolStatus status = communicate::pool_evaluate(
      plistin.from(1, nin * ipopsize), ipopsize, nin, plistout.values, per_individual);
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
