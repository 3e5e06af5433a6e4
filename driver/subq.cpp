/*
 * Starts the pool's workers or ends the run, and evaluates a whole population in one pool call
 * before closing the pool. A missing worker program is refused like a wrong command line; any
 * other start failure stops the run.
 */
#include "driver/subq.h"

#include <string>
#include <string_view>

#include "communicate/pool.h"
#include "driver/exits.h"
#include "driver/run_setup.h"
#include "records/channels.h"

namespace driver {

void start_workers() {
  const communicate::Status status = run_pool().start();
  if (status) return;
  // No host found the worker program: refused as a wrong command line is,
  // in the words of the master's options.
  if (status.code() == communicate::StatusCode::program_not_found) {
    std::string text = status.message();
    constexpr std::string_view kLibraryWords = "give the program as an absolute path";
    if (const std::size_t at = text.find(kLibraryWords); at != std::string::npos) {
      // Only the first occurrence of the library's advice is replaced, so the advice names the
      // master's -w option.
      text.replace(at, kLibraryWords.size(), "give an absolute path with -w");
    }
    refuse_run(text);
  }
  warn(status.message());
  stop_run({});
}

std::optional<std::string> subq(std::int32_t ipopsize, std::int32_t nin, std::int32_t& nout,
                                const communicate::ValueBuffer& plistin,
                                communicate::ValueBuffer& plistout) {
  communicate::Pool& pool = run_pool();
  std::int32_t per_individual = 0;
  // Positions 1..nin*ipopsize of plistin hold the population, nin values per individual: 40
  // individuals of 20 values use positions 1..800.
  communicate::Status status = pool.evaluate(plistin.from(1, nin * ipopsize), ipopsize, nin,
                                             plistout.values, 0, per_individual);
  if (!status) stop_evaluation(status);
  nout = per_individual;
  const std::int32_t members = pool.workers();
  status = pool.close();
  for (std::int32_t i = 0; i < members; ++i) {
    records::print(records::kStdout, "Kill notice from proc =", i, " has been sent!");
  }
  // A close failure still lets the kill notices print, and is then returned as text.
  if (!status) return status.message();
  return std::nullopt;
}

}  // namespace driver
